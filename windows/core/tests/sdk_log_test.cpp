/*
 * Checks the text of a log line with a fixed time, its cut at the end of the buffer, and which
 * level sdk_log passes on to the debugger output, caught by a sink that collects the lines.
 */
#include "sdk_log.h"

#include "system.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

TEST(SdkLog, LineIsTimeBlankMessageNewline)
{
    std::tm local{};
    local.tm_hour = 7;
    local.tm_min = 5;
    local.tm_sec = 9;
    char line[kSdkLogBufferBytes];
    EXPECT_STREQ(sdk_log_line(line, local, "CProcLive: started"), "[07:05:09] CProcLive: started\n");
}

TEST(SdkLog, LongMessagesStayWithinTheBuffer)
{
    std::string message(kSdkLogBufferBytes + 100, 'x');
    std::tm local{};
    char line[kSdkLogBufferBytes];
    sdk_log_line(line, local, message.c_str());
    EXPECT_EQ(std::strlen(line), kSdkLogBufferBytes - 1);
}

#if !defined(_WIN32)
TEST(SdkLog, OnlyLevelTwoReachesTheDebuggerOutput)
{
    std::vector<std::string> lines;
    vexa::set_debug_output_sink(
        [](const char *text, void *user) { static_cast<std::vector<std::string> *>(user)->push_back(text); }, &lines);
    sdk_log(0, "zero %d", 0);
    sdk_log(1, "one %d", 1);
    sdk_log(2, "two %d", 2);
    // Removed before the first assertion that can leave the test, because the sink points at the
    // local vector.
    vexa::set_debug_output_sink(nullptr, nullptr);
    ASSERT_EQ(lines.size(), 1u);
    const std::string &line = lines[0];
    // The time of day varies, so just its length and separators are compared.
    ASSERT_EQ(line.size(), std::strlen("[hh:mm:ss] two 2\n"));
    EXPECT_EQ(line[0], '[');
    EXPECT_EQ(line[3], ':');
    EXPECT_EQ(line[6], ':');
    EXPECT_EQ(line.substr(9), "] two 2\n");
}
#endif

} // namespace
