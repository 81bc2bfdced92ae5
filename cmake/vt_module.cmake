# vt_module(<name> [DEPS targets...] [TEST_DEPS targets...] [CLUSTER_TESTS])
#
# One module per folder: every *.cpp that is not a test forms the library
# <name>; every *_test.cpp forms the GoogleTest executable <name>_test, whose
# cases are registered with CTest under the label "unit" (or "cluster" when
# CLUSTER_TESTS is given: those need root and test hosts). A test executable
# that was not built registers no labelled test, so `ctest -L unit` in a build
# of some targets runs the tests of exactly those.
function(vt_module name)
  cmake_parse_arguments(M "CLUSTER_TESTS" "" "DEPS;TEST_DEPS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cpp)
  if(tests)
    list(REMOVE_ITEM sources ${tests})
  endif()
  if(sources)
    add_library(${name} STATIC ${sources})
    target_include_directories(${name} PUBLIC ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} PUBLIC ${M_DEPS})
    vt_use_pch(${name} lib)
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_SOURCE_DIR})
    target_link_libraries(${name} INTERFACE ${M_DEPS})
  endif()
  if(tests)
    add_executable(${name}_test ${tests})
    target_link_libraries(${name}_test PRIVATE ${name} ${M_TEST_DEPS} GTest::gtest GTest::gtest_main GTest::gmock)
    vt_use_pch(${name}_test test)
    set(label unit)
    if(M_CLUSTER_TESTS)
      set(label cluster)
    endif()
    gtest_discover_tests(${name}_test
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60
      WORKING_DIRECTORY ${CMAKE_CURRENT_BINARY_DIR})
  endif()
endfunction()

# vt_built_program(<target> <MACRO> <program target>): defines MACRO in
# <target> as the path of <program target>'s file relative to <target>'s own
# folder (tests resolve it with toolchains::testing::BuiltProgramForTest), and
# builds the program first. No compile line then holds the checkout's path,
# so the compiler cache serves every clone alike.
function(vt_built_program target macro program)
  add_dependencies(${target} ${program})
  target_compile_definitions(${target} PRIVATE
    ${macro}="$<PATH:RELATIVE_PATH,$<TARGET_FILE:${program}>,$<TARGET_FILE_DIR:${target}>>")
endfunction()
