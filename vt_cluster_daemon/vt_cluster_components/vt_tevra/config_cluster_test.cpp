/*
 * Pins the accepted values and the exact error texts of cluster validation and of the integer
 * parser under it. Each validation case runs as its own test, while the parser cases share one
 * loop, so there a failed ASSERT skips the remaining cases too. Parser errors are expected both on
 * their own and wrapped in the validation prefix.
 */
#include "vt_cluster_daemon/vt_cluster_components/vt_tevra/config_cluster.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vt_tevra {
namespace {

// Written out again here, so a changed prefix in the checked code makes the error cases fail.
const std::string kTag = "TVTevraConfigCluster:ValidateClusterConfig:error - ";
// Built from kTag at start-up; within one source file such objects are initialised in order of
// definition, so kTag has to stay above it.
const std::string kPortRange = kTag + "Port must be higher than 1024, and lower than 65535";

struct ValidationCase {
  // Ends up in the test's name through the lambda at the end of the instantiation, so it has to be
  // unique and hold only letters, digits or underscores.
  const char* label;
  TVTevraConfigCluster cluster;  // NodeType, ClientDestPort, MasterIP, Disabled
  std::string error;             // empty: passes
};

class ValidateClusterConfigTest : public ::testing::TestWithParam<ValidationCase> {};

TEST_P(ValidateClusterConfigTest, GivesTheFirstFailingRule) {
  const ValidationCase& c = GetParam();
  const auto status = c.cluster.ValidateClusterConfig();
  if (c.error.empty()) {
    // The message is evaluated only when the check fails, so error() is not called on a passing
    // status.
    EXPECT_TRUE(status.has_value()) << status.error().message();
  } else {
    // ASSERT leaves the test here on a passing status, so the next line never asks such a status
    // for its error.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error().message(), c.error);
  }
}

// Several cases break more than one rule to fix the order of the checks: port "1" with no master
// address reports the port, and an empty node type with a bad port and "localhost" reports the
// node type. The two master cases without an address show that neither the port nor a missing
// address matters for that role.
INSTANTIATE_TEST_SUITE_P(
    Rules, ValidateClusterConfigTest,
    ::testing::Values(
        ValidationCase{"WorkerLowestPort", {"worker", "1024", "10.0.0.1", ""}, ""},
        ValidationCase{"WorkerHighestPort", {"worker", "65535", "10.0.0.1", ""}, ""},
        ValidationCase{"WorkerPortBelowRange", {"worker", "1023", "10.0.0.1", ""}, kPortRange},
        ValidationCase{"WorkerPortAboveRange", {"worker", "65536", "10.0.0.1", ""}, kPortRange},
        ValidationCase{
            "WorkerPortNotANumber",
            {"worker", "abc", "10.0.0.1", ""},
            kTag + R"(Conversion failed for port: strconv.Atoi: parsing "abc": invalid syntax)"},
        ValidationCase{
            "WorkerPortEmpty",
            {"worker", "", "10.0.0.1", ""},
            kTag + R"(Conversion failed for port: strconv.Atoi: parsing "": invalid syntax)"},
        ValidationCase{
            "WorkerPortWithBlank",
            {"worker", " 31000", "10.0.0.1", ""},
            kTag + R"(Conversion failed for port: strconv.Atoi: parsing " 31000": invalid syntax)"},
        ValidationCase{
            "WorkerPortOverflow",
            {"worker", "99999999999999999999", "10.0.0.1", ""},
            kTag +
                R"(Conversion failed for port: strconv.Atoi: parsing "99999999999999999999": value out of range)"},
        ValidationCase{"WorkerPortCheckedBeforeMasterIP", {"worker", "1", "", ""}, kPortRange},
        ValidationCase{
            "WorkerWithoutMasterIP", {"worker", "31000", "", ""}, kTag + "Master node IP not set."},
        ValidationCase{"MasterWithoutPortOrIP", {"master", "", "", ""}, ""},
        ValidationCase{"MasterPortIsNotChecked", {"master", "abc", "", ""}, ""},
        ValidationCase{"LoopbackAddressPasses", {"worker", "31000", "127.0.0.1", ""}, ""},
        ValidationCase{"HostLoopbackAlias",
                       {"worker", "31000", "127.0.1.1", ""},
                       kTag + "Found invalid node IP 127.0.1.1"},
        ValidationCase{"Localhost",
                       {"worker", "31000", "localhost", ""},
                       kTag + "Found invalid node IP localhost"},
        ValidationCase{"Placeholder",
                       {"worker", "31000", "NODE_IP", ""},
                       kTag + "Found invalid node IP NODE_IP"},
        ValidationCase{"AnyAddressOnMaster",
                       {"master", "", "0.0.0.0", ""},
                       kTag + "Found invalid node IP 0.0.0.0"},
        ValidationCase{"NodeTypeIsCaseSensitive",
                       {"Master", "", "", ""},
                       kTag + "Invalid node type Master. Correct values are 'master' or 'worker'"},
        ValidationCase{"NodeTypeChecksComeFirst",
                       {"", "abc", "localhost", ""},
                       kTag + "Invalid node type . Correct values are 'master' or 'worker'"}),
    [](const auto& info) { return std::string(info.param.label); });

struct IntCase {
  const char* text;
  long long value;    // when error is empty
  const char* error;  // empty: parses
};

TEST(ParseDecimalIntTest, ReadsLikeAtoi) {
  // The smallest value is written as -9223372036854775807LL - 1 because 9223372036854775808 does
  // not fit a long long literal. In the last pair, twenty nines overflow the unsigned 64-bit
  // magnitude before the x is read, while nineteen nines stay below 18446744073709551615, so the x
  // is reached and reported as a syntax error.
  const IntCase cases[] = {
      {"0", 0, ""},
      {"+42", 42, ""},
      {"-17", -17, ""},
      {"00031000", 31000, ""},
      {"9223372036854775807", 9223372036854775807LL, ""},
      {"-9223372036854775808", -9223372036854775807LL - 1, ""},
      {"9223372036854775808", 0,
       R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"-9223372036854775809", 0,
       R"(strconv.Atoi: parsing "-9223372036854775809": value out of range)"},
      {"+", 0, R"(strconv.Atoi: parsing "+": invalid syntax)"},
      {"1_000", 0, R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", 0, R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"31000\n", 0, R"(strconv.Atoi: parsing "31000\n": invalid syntax)"},
      // The magnitude overflows before the bad character is reached.
      {"99999999999999999999x", 0,
       R"(strconv.Atoi: parsing "99999999999999999999x": value out of range)"},
      {"9999999999999999999x", 0,
       R"(strconv.Atoi: parsing "9999999999999999999x": invalid syntax)"},
  };
  for (const IntCase& c : cases) {
    const auto parsed = ParseDecimalInt(c.text);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(parsed.has_value()) << c.text << ": " << parsed.error().message();
      EXPECT_EQ(*parsed, c.value) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace vt_tevra
