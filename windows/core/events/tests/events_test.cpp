// Trigger lines in the camera's own form: tavrind's motion reports write "M<channel>_<window>:/"
// and ":\"; alarm inputs come as "I<n>:/".
#include "event_request.h"
#include "event_triggers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Runs parse_trigger_line over accepted and rejected forms, with the highest valid number and the
// first invalid one for both kinds: motion 15 and 16, input 223 and 224.
TEST(EventTriggers, LineForms)
{
    struct Case {
        const char *line;
        bool parsed;
        int type;
        int number;
        bool on;
    };
    // Only the one character after the colon decides on or off, which is why the row with trailing
    // text still parses. In rejected rows the last three values are placeholders that are not
    // compared.
    const Case cases[] = {
        {"M1_0:/", true, kEventMotion, 1, true},
        {"M3_5:\\", true, kEventMotion, 3, false},
        {"I2:/", true, kEventInput, 2, true},
        {"I223:\\", true, kEventInput, 223, false},
        {"M15_9:/ trailing", true, kEventMotion, 15, true},
        {"M16_0:/", false, 0, 0, false},  // outside the 16 motion states
        {"M99_0:/", false, 0, 0, false},
        {"M-1_0:/", false, 0, 0, false},
        {"I224:/", false, 0, 0, false},   // outside the 224 input states
        {"I-1:/", false, 0, 0, false},
        {"M1:/", false, 0, 0, false},     // motion names carry two numbers
        {"X1:/", false, 0, 0, false},
        {"I2:", false, 0, 0, false},
        {"I2:on", false, 0, 0, false},
        {":/", false, 0, 0, false},
        {"HTTP/1.1 200 OK", false, 0, 0, false},
        {"", false, 0, 0, false},
    };
    for (const Case &c : cases) {
        std::optional<Trigger> trigger = parse_trigger_line(c.line);
        ASSERT_EQ(trigger.has_value(), c.parsed) << c.line;
        // A rejected line has no trigger to look into, so the field checks are skipped.
        if (!trigger)
            continue;
        EXPECT_EQ(trigger->type, c.type) << c.line;
        EXPECT_EQ(trigger->number, c.number) << c.line;
        EXPECT_EQ(trigger->on, c.on) << c.line;
    }
}

// Packs type and number into one int so that whole event lists compare in one step: motion 0
// becomes 2000 and input 2 becomes 4002. Valid numbers stay below 1000, so the two parts cannot
// run into each other.
std::vector<int> numbers(const std::vector<SDK_EventInfo> &events)
{
    std::vector<int> out;
    for (const SDK_EventInfo &e : events)
        out.push_back(e.type * 1000 + e.number);
    return out;
}

// One TriggerStates is carried through the whole test, so each expectation depends on the blocks
// parsed before it.
TEST(EventTriggers, OnlyAKnownOffStateTurningOnCounts)
{
    TriggerStates states;
    EXPECT_TRUE(parse_event_block("M0_1:/\r\n", states).empty()) << "a state not yet seen";
    EXPECT_TRUE(parse_event_block("M0_1:\\\r\n", states).empty());
    // Motion 0 went from unknown to on, then to off, and now on again; this is the first change
    // from a known off state.
    EXPECT_EQ(numbers(parse_event_block("M0_1:/\r\n", states)), std::vector<int>{2000});
    EXPECT_TRUE(parse_event_block("M0_1:/\r\n", states).empty()) << "already on";

    // Input 2 goes off then on and gives 4002. M3_0 turns motion 3 off and M3_5 turns it on,
    // giving 2003. The last line finds it already on and adds nothing, although it is read without
    // a line end.
    EXPECT_EQ(numbers(parse_event_block("I2:\\\r\nI2:/\r\nM3_0:\\\r\nM3_5:/\r\nM3_0:/", states)),
              (std::vector<int>{4002, 2003})) << "M3_0 and M3_5 share motion 3's state";
    // Both M99 lines fail the range check and the final "I7" has no colon, so neither disturbs the
    // event of input 7.
    EXPECT_EQ(numbers(parse_event_block("I7:\\\r\nI7:/\r\nM99_0:\\\r\nM99_0:/\r\nI7", states)),
              std::vector<int>{4007}) << "out-of-range and cut lines are skipped";
    states.Reset();
    // Reset put input 2 back to unknown, so an on line reports nothing.
    EXPECT_TRUE(parse_event_block("I2:/\r\n", states).empty());
}

// The rule list grows and shrinks through the test, so the sizes checked later include the rules
// added earlier.
TEST(EventRules, AddRemoveAndMatch)
{
    EventRules rules;
    rules.Set(kEventMotion, 0, 1, -1);
    EXPECT_EQ(rules.Size(), 0u) << "disabling a missing rule changes nothing";
    rules.Set(kEventMotion, 1, 1, -1);
    rules.Set(kEventMotion, 1, 1, -1);
    EXPECT_EQ(rules.Size(), 1u) << "enabling an existing rule changes nothing";
    EXPECT_TRUE(rules.Matches({kEventMotion, 1, 0}));
    EXPECT_FALSE(rules.Matches({kEventMotion, 2, 0}));
    EXPECT_FALSE(rules.Matches({kEventInput, 1, 0}));
    // A number of -1 stands for every input, so input 200 matches without a rule of its own.
    rules.Set(kEventInput, 1, -1, -1);
    EXPECT_TRUE(rules.Matches({kEventInput, 200, 0}));
    // Set compares the exact values, so this becomes a third rule beside the one for any input.
    rules.Set(kEventInput, 1, 3, 2);
    EXPECT_FALSE(rules.Matches({kEventInput, 3, 0}) && rules.Size() == 2) << "";
    // Disabling takes out just the rule with the same three values: three rules become two, and
    // both input rules stay.
    rules.Set(kEventMotion, 0, 1, -1);
    EXPECT_FALSE(rules.Matches({kEventMotion, 1, 0}));
    EXPECT_EQ(rules.Size(), 2u);
    rules.Clear();
    EXPECT_FALSE(rules.Matches({kEventInput, 200, 0}));
}

// Checks the request texts byte for byte, then the sorting of answers by status code.
TEST(EventRequest, GetHeadDigestAndStatusLine)
{
    // Kept without the closing blank line, so that the Authorization line can be put after it in
    // the Digest case.
    const std::string head = "GET /cgi-bin/event.cgi?get=event_status&response=trigger HTTP/1.1\r\n"
                             "Host:10.0.0.7\r\n"
                             "Accept:*/*\r\n"
                             "User-Agent:Mozilla/4.0 (compatible; MSIE 5.00; Windows 98)\r\n"
                             "Connection:Keep-Alive\r\n";
    EXPECT_EQ(event_get_head("10.0.0.7"), head + "\r\n");

    const std::string challenge = "HTTP/1.1 401 Unauthorized\r\n"
                                  "WWW-Authenticate: Digest realm=\"camera\", nonce=\"abc123\", qop=\"auth\"\r\n\r\n";
    // With a fixed client nonce the response hash is the same on every run and can be compared as
    // text.
    const char *cnonce = "5b3c9e1f0a7d4c2e8f6b1a9d3e7c5f20";
    struct Case {
        const char *what;
        const char *password;
        int isHA1;
        const char *response;
    };
    // The rows differ in the password and in whether it is hashed first or taken as the HA1
    // itself.
    const Case cases[] = {
        {"HA1 computed", "secret", 0, "8cfbb3d298f62c20d7643fed1dcff245"},
        {"the flag is honoured", "0123456789abcdef0123456789abcdef", 1, "ef45f0b2145c1d4d8c8a8fa5f6dbcb8a"},
    };
    for (const Case &c : cases) {
        CgiRequest credentials;
        credentials.user = "admin";
        credentials.password = c.password;
        credentials.passwordIsHA1 = c.isHA1;
        EXPECT_EQ(event_get_head_with_digest("10.0.0.7", credentials, challenge, cnonce),
                  head + "Authorization: Digest username=\"admin\",realm=\"camera\",nonce=\"abc123\","
                         "uri=\"/cgi-bin/event.cgi?get=event_status&response=trigger\",cnonce=\"" + cnonce +
                      "\",nc=00000001,response=\"" + c.response + "\",qop=\"auth\"\r\n\r\n")
            << c.what;
    }

    struct Answer {
        const char *text;
        EventAnswer kind;
    };
    // Codes are also placed in bodies and in a bare trigger line, to show that a 200 or 401
    // outside a status line is not taken for one.
    const Answer answers[] = {
        {"HTTP/1.1 200 OK\r\n\r\n", EventAnswer::Listening},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n", EventAnswer::Challenge},
        {"HTTP/1.1 403 Forbidden\r\n\r\nerror 401 and 200", EventAnswer::Refused},
        {"HTTP/1.1 200 OK\r\n\r\nI401:/\r\n", EventAnswer::Listening},
        {"M1_0:/ 200", EventAnswer::Refused},
    };
    for (const Answer &a : answers)
        EXPECT_EQ(event_answer_kind(a.text), a.kind) << a.text;
}

} // namespace
