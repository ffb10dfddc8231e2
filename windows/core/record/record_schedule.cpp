/*
 * Answers whether a local time falls inside a recording schedule. The weekly table is looked up by
 * weekday and slot of the day, the one-time spans by comparing fixed-width texts. Both classes
 * keep copies of what they are given.
 */
#include "record_schedule.h"

#include <cstdio>
#include <cstring>

namespace {

OneTimeSchedule make_entry(const char *from, const char *to)
{
    OneTimeSchedule entry;
    // At most 16 characters are copied into the zeroed 17-byte field, so the last byte stays NUL.
    std::strncpy(entry.from, from != nullptr ? from : "", sizeof entry.from - 1);
    std::strncpy(entry.to, to != nullptr ? to : "", sizeof entry.to - 1);
    return entry;
}

} // namespace

bool WeeklySchedule::Set(const int *const *table, int slotMinutes)
{
    if (table == nullptr || slotMinutes < 1 || slotMinutes > 60 || 60 % slotMinutes != 0)
        return false;
    std::size_t entries = static_cast<std::size_t>(1440 / slotMinutes);
    // Every row is checked before the first is copied, so a refusal cannot leave a half-replaced
    // table.
    for (int day = 0; day < 7; ++day)
        if (table[day] == nullptr)
            return false;
    for (int day = 0; day < 7; ++day)
        rows_[static_cast<std::size_t>(day)].assign(table[day], table[day] + entries);
    slotMinutes_ = slotMinutes;
    return true;
}

bool WeeklySchedule::Covers(const SDK_SystemTime &now) const
{
    if (slotMinutes_ == 0)
        return false;
    // With 15-minute slots, 10:29 is slot 4 * 10 + 29 / 15 = 41.
    std::size_t slot = static_cast<std::size_t>((60 / slotMinutes_) * now.wHour + now.wMinute / slotMinutes_);
    const std::vector<int> &row = rows_[now.wDayOfWeek % 7];
    return slot < row.size() && row[slot] != 0;
}

void OneTimeSchedules::Add(const char *from, const char *to) { entries_.push_back(make_entry(from, to)); }

void OneTimeSchedules::Remove(const char *from, const char *to)
{
    OneTimeSchedule key = make_entry(from, to);
    std::erase_if(entries_, [&](const OneTimeSchedule &entry) {
        return std::strcmp(entry.from, key.from) == 0 && std::strcmp(entry.to, key.to) == 0;
    });
}

bool OneTimeSchedules::Covers(const SDK_SystemTime &now) const
{
    char text[32];
    // Zero padding makes text order equal time order. Seconds are dropped, so 10:29:59 still lies
    // before an end of 10:30.
    std::snprintf(text, sizeof text, "%.4d/%.2d/%.2d %.2d:%.2d", now.wYear, now.wMonth, now.wDay, now.wHour,
                  now.wMinute);
    for (const OneTimeSchedule &entry : entries_)
        if (std::strcmp(entry.from, text) <= 0 && std::strcmp(text, entry.to) < 0)
            return true;
    return false;
}
