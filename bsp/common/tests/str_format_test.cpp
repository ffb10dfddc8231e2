/*
 * Checks pattern expansion against one fixed moment and one sample record. Tables pair a pattern
 * or a field value with the exact text expected, and most checks go through a helper that also
 * requires the call to succeed. Fields are filled with the library's own setter, so its cutting
 * and padding are exercised as well.
 */
#include "str_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// 2026-03-07 08:09:05 in the local time zone of the test (UTC).
time_t sample_time()
{
    // str_format works in local time while timegm below reads its fields as UTC; setting the zone
    // to UTC makes the two agree on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // Months count from 0, so 2 is March.
    t.tm_mon = 2;
    t.tm_mday = 7;
    t.tm_hour = 8;
    t.tm_min = 9;
    t.tm_sec = 5;
    return timegm(&t);
}

StrFormatVars sample_vars()
{
    StrFormatVars v{};
    str_format_set_field(v.name, sizeof v.name, "Motion");
    str_format_set_field(v.trigger, sizeof v.trigger, "MD");
    str_format_set_field(v.host_name, sizeof v.host_name, "cam1");
    str_format_set_field(v.mac_address, sizeof v.mac_address, "00:1A:2B:3C:4D:5E");
    str_format_set_field(v.ip_address, sizeof v.ip_address, "192.168.1.9");
    str_format_set_field(v.counter, sizeof v.counter, "7");
    // The id field has 4 bytes, so it takes three digits at most.
    str_format_set_field(v.id, sizeof v.id, "12");
    str_format_set_field(v.profile_name, sizeof v.profile_name, "live1");
    str_format_set_field(v.model, sizeof v.model, "IPC-100");
    return v;
}

std::string format(const char *pattern, const StrFormatVars *vars)
{
    // Larger than any result expected in these tests, so cutting is left to the test that uses its
    // own small buffer.
    char out[512];
    EXPECT_GE(str_format(pattern, sample_time(), vars, out, sizeof out), 0);
    return out;
}

TEST(StrFormat, ExpandsEveryLetter)
{
    StrFormatVars vars = sample_vars();
    struct Case {
        const char *pattern;
        const char *expected;
    } cases[] = {
        {"%Y-%m-%d %H:%M:%S", "2026-03-07 08:09:05"},
        {"/mnt/mmc0/%F", "/mnt/mmc0/20260307"},
        {"%E_%T_%M-%H-%S", "Motion_MD_09-08-05"},
        {"rec_%N_%C", "rec_12_7"},
        {"%h|%I|%P|%O", "cam1|192.168.1.9|live1|IPC-100"},
        {"%A", "00_1A_2B_3C_4D_5E"}, // colons are not allowed in file names
        {"100%%", "100%"},
        {"%q%Z", "qZ"},              // unknown letters are copied
        {"end%", "end%"},            // a lone "%" at the end stays
        {"", ""},
    };
    for (const Case &c : cases)
        EXPECT_EQ(format(c.pattern, &vars), c.expected) << c.pattern;
}

TEST(StrFormat, TokenValuesCannotAddOrLeaveAFolder)
{
    // The slashes of the pattern must stay while those of the value go: "../../etc" becomes the
    // single folder name ".._.._etc".
    struct Case {
        const char *name;
        const char *expected;
    } cases[] = {
        {"..", "/r/_/x"},
        {".", "/r/_/x"},
        {"../../etc", "/r/.._.._etc/x"},
        {"a\\b:c*d?e\"f<g>h|i", "/r/a_b_c_d_e_f_g_h_i/x"},
        {"line\nbreak\t", "/r/line_break_/x"},
        {"...", "/r/.../x"},
    };
    for (const Case &c : cases) {
        StrFormatVars vars{};
        str_format_set_field(vars.name, sizeof vars.name, c.name);
        EXPECT_EQ(format("/r/%E/x", &vars), c.expected) << c.name;
    }
}

TEST(StrFormat, CutsToTheOutputAndToFields)
{
    StrFormatVars vars{};
    // One character more than the case of a full field: the setter keeps three and the NUL, hence
    // "123".
    str_format_set_field(vars.id, sizeof vars.id, "12345");
    EXPECT_EQ(format("%N", &vars), "123");

    char out[8];
    // The full text would be "20260307-080905", 15 characters; 8 bytes leave room for 7, which is
    // also the length returned.
    EXPECT_EQ(str_format("%F-%H%M%S", sample_time(), nullptr, out, sizeof out), 7);
    EXPECT_STREQ(out, "2026030");
    EXPECT_EQ(format("%E_%F", nullptr), "_20260307") << "no variables: tokens expand to nothing";
    EXPECT_EQ(str_format(nullptr, 0, nullptr, out, sizeof out), -1);
    // With no room even for the NUL the call must fail before it writes.
    EXPECT_EQ(str_format("x", 0, nullptr, out, 0), -1);
}

} // namespace
