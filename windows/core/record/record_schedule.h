// When recording is wanted by schedule: a weekly table of time slots (Sunday first) and a
// list of one-time spans given as local time texts "YYYY/MM/DD hh:mm".
#pragma once

#include "VexaSDK.h"

#include <array>
#include <string>
#include <vector>

class WeeklySchedule {
public:
    // Copies 7 rows of 1440 / slotMinutes entries. A slot length outside 1..60 or not
    // dividing 60 is refused (false) and the table in use is kept.
    bool Set(const int *const *table, int slotMinutes);
    void Clear() { rows_ = {}; slotMinutes_ = 0; }
    bool Covers(const SDK_SystemTime &now) const;

private:
    std::array<std::vector<int>, 7> rows_;
    int slotMinutes_ = 0; // 0: no table
};

struct OneTimeSchedule {
    char from[17] = {};
    char to[17] = {};
};

class OneTimeSchedules {
public:
    void Add(const char *from, const char *to); // duplicates stay
    void Remove(const char *from, const char *to);
    void Clear() { entries_.clear(); }
    // from <= now < to, compared as texts.
    bool Covers(const SDK_SystemTime &now) const;
    std::size_t Size() const { return entries_.size(); }

private:
    std::vector<OneTimeSchedule> entries_;
};
