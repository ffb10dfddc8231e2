/*
 * Turns received text into events in three stages. Each line is parsed into a trigger, the trigger
 * is applied to the stored on/off states, and a change from off to on becomes an event that the
 * rules can be asked about. The states live in the caller's TriggerStates, so a change is also
 * seen when its two lines arrive in different blocks.
 */
#include "event_triggers.h"

#include "sdk_log.h"

#include <algorithm>
#include <charconv>
#include <string>

namespace {

// A decimal number (with an optional sign) at the start of `text`, as "%d" reads it.
std::optional<int> leading_number(std::string_view &text)
{
    std::size_t skip = 0;
    while (skip < text.size() && (text[skip] == ' ' || text[skip] == '\t'))
        ++skip;
    text.remove_prefix(skip);
    // from_chars accepts a minus sign but no plus sign, so the plus is taken off first.
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc())
        return std::nullopt;
    // The caller's view moves past the digits: "1_0" gives 1 and leaves "_0". Without digits, or
    // with a value too large for int, nothing is returned.
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return value;
}

} // namespace

std::optional<Trigger> parse_trigger_line(std::string_view line)
{
    std::size_t colon = line.find(':');
    // Ensures that a first name character and a character after the colon exist before they are
    // read below.
    if (colon == std::string_view::npos || colon == 0 || colon + 1 >= line.size())
        return std::nullopt;
    std::string_view name = line.substr(0, colon);
    char state = line[colon + 1];
    if (state != '/' && state != '\\')
        return std::nullopt;
    Trigger trigger;
    trigger.on = state == '/';
    std::string_view rest = name.substr(1);
    std::optional<int> number = leading_number(rest);
    if (!number)
        return std::nullopt;
    int limit;
    if (name.front() == 'M') {
        // "M<number>_<window>": the second number is read but not used.
        if (rest.empty() || rest.front() != '_')
            return std::nullopt;
        rest.remove_prefix(1);
        if (!leading_number(rest))
            return std::nullopt;
        trigger.type = kEventMotion;
        limit = kMotionNumbers;
    } else if (name.front() == 'I') {
        trigger.type = kEventInput;
        limit = kInputNumbers;
    } else {
        return std::nullopt;
    }
    // Apply indexes its arrays with this number unchecked, so the range must be enforced here.
    if (*number < 0 || *number >= limit) {
        sdk_log(1, "CEventClient: trigger %.*s out of range", static_cast<int>(name.size()), name.data());
        return std::nullopt;
    }
    trigger.number = *number;
    return trigger;
}

void TriggerStates::Reset()
{
    motion_.fill(-1);
    input_.fill(-1);
}

bool TriggerStates::Apply(const Trigger &trigger)
{
    int &stored = trigger.type == kEventMotion ? motion_[static_cast<std::size_t>(trigger.number)]
                                               : input_[static_cast<std::size_t>(trigger.number)];
    // The old value is tested before it is overwritten. Unknown is -1, so on, off, on from a fresh
    // table gives false, false, true.
    bool turnedOn = trigger.on && stored == 0;
    stored = trigger.on ? 1 : 0;
    return turnedOn;
}

std::vector<SDK_EventInfo> parse_event_block(std::string_view block, TriggerStates &states)
{
    std::vector<SDK_EventInfo> turnedOn;
    while (!block.empty()) {
        std::size_t end = block.find("\r\n");
        std::string_view line = block.substr(0, end);
        // Without a CR LF the whole rest was taken as the line, and emptying the block ends the
        // loop.
        block.remove_prefix(end == std::string_view::npos ? block.size() : end + 2);
        std::optional<Trigger> trigger = parse_trigger_line(line);
        if (trigger && states.Apply(*trigger))
            turnedOn.push_back(SDK_EventInfo{trigger->type, trigger->number, 0});
    }
    return turnedOn;
}

void EventRules::Set(int type, int enable, int number, int subNumber)
{
    // Here -1 is compared as a plain value, so a rule for any number and a rule for number 3 exist
    // side by side and are removed separately.
    auto same = [&](const EventRecordRule &rule) {
        return rule.type == type && rule.number == number && rule.subNumber == subNumber;
    };
    auto found = std::find_if(rules_.begin(), rules_.end(), same);
    if (found == rules_.end() && enable != 0)
        rules_.push_back({type, number, subNumber});
    else if (found != rules_.end() && enable == 0)
        rules_.erase(found);
}

bool EventRules::Matches(const SDK_EventInfo &event) const
{
    return std::any_of(rules_.begin(), rules_.end(), [&](const EventRecordRule &rule) {
        // Events from parse_event_block carry 0 as their third value, so a rule with subNumber 2
        // matches none of them.
        return rule.type == event.type && (rule.number == -1 || rule.number == event.number) &&
               (rule.subNumber == -1 || rule.subNumber == 0);
    });
}
