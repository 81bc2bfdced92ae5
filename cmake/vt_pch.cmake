# Precompiled headers for the heavy third-party headers (nlohmann json, fmt,
# OpenSSL, RE2, and GoogleTest for the tests), parsed once per build instead
# of once per source. Two targets build them, one with the libraries' usage
# requirements and one with the tests'; vt_module makes every library and
# test program reuse the matching one (vt_use_pch). Reuse needs the same
# compile flags as the target that built the header: the modules get theirs
# from the same packages, and -pthread is set for all in CMakeLists.txt.
#
# Compilers refuse a precompiled header whose flags differ (GCC silently
# parses the headers again; -Winvalid-pch, which CMake adds, says so).
set(VT_PCH_LIB_HEADERS
  <algorithm> <chrono> <condition_variable> <deque> <expected> <filesystem> <functional>
  <map> <memory> <mutex> <optional> <span> <string> <string_view> <thread>
  <unordered_map> <vector>
  <fmt/format.h> <nlohmann/json.hpp> <openssl/evp.h> <openssl/ssl.h> <re2/re2.h>)

set(vt_pch_anchor ${CMAKE_BINARY_DIR}/vt_pch_anchor.cpp)
file(WRITE ${vt_pch_anchor} "// Precompiled headers only.\n")

add_library(vt_pch_lib OBJECT ${vt_pch_anchor})
target_link_libraries(vt_pch_lib PRIVATE fmt::fmt nlohmann_json::nlohmann_json OpenSSL::SSL
                      PkgConfig::RE2 Threads::Threads)
target_precompile_headers(vt_pch_lib PRIVATE ${VT_PCH_LIB_HEADERS})

add_library(vt_pch_test OBJECT ${vt_pch_anchor})
target_link_libraries(vt_pch_test PRIVATE fmt::fmt nlohmann_json::nlohmann_json OpenSSL::SSL
                      PkgConfig::RE2 Threads::Threads GTest::gtest GTest::gmock)
target_precompile_headers(vt_pch_test PRIVATE ${VT_PCH_LIB_HEADERS} <gtest/gtest.h>
                          <gmock/gmock.h>)

# vt_use_pch(<target> lib|test)
function(vt_use_pch target kind)
  target_precompile_headers(${target} REUSE_FROM vt_pch_${kind})
endfunction()
