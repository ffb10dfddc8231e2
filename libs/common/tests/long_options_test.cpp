#include "long_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct LongOptionCase {
    const char *name;
    std::vector<const char *> args; // after the program name
    LongOption kind;
    const char *argument;
};

class LongOptionTest : public ::testing::TestWithParam<LongOptionCase> {};

TEST_P(LongOptionTest, FindsTheFirstLongOptionAsGetoptReadsTheWords)
{
    const LongOptionCase &c = GetParam();
    std::vector<const char *> argv{"daemon"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // The short options of korrel: -c and -d take an argument.
    LongOptionFound found = long_option_find(static_cast<int>(argv.size()), argv.data(), "c:d:bw");
    EXPECT_EQ(found.kind, c.kind);
    EXPECT_EQ(std::string(found.argument), c.argument);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, LongOptionTest,
    ::testing::Values(
        LongOptionCase{"none", {}, LongOption::None, ""},
        LongOptionCase{"short_options_only", {"-b", "-d", "3", "-w"}, LongOption::None, ""},
        LongOptionCase{"help", {"--help"}, LongOption::Help, "--help"},
        LongOptionCase{"unknown_would_be_a_cluster_with_b", {"--bogus"}, LongOption::Unknown, "--bogus"},
        LongOptionCase{"unknown_after_short_options", {"-d", "2", "--verbose"}, LongOption::Unknown, "--verbose"},
        LongOptionCase{"unknown_after_an_operand", {"file", "--x"}, LongOption::Unknown, "--x"},
        LongOptionCase{"help_with_a_value_is_unknown", {"--help=all"}, LongOption::Unknown, "--help=all"},
        LongOptionCase{"argument_of_an_option_in_the_next_word", {"-c", "--odd-file-name"}, LongOption::None, ""},
        LongOptionCase{"argument_at_the_end_of_a_cluster", {"-bc", "--odd-file-name"}, LongOption::None, ""},
        LongOptionCase{"argument_in_the_same_word", {"-c--x", "--help"}, LongOption::Help, "--help"},
        LongOptionCase{"unknown_short_option_still_ignored_here", {"-z", "-q"}, LongOption::None, ""},
        LongOptionCase{"double_dash_ends_the_options", {"--", "--help"}, LongOption::None, ""}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
