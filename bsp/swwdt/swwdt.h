// Stand-in for the camera's software watchdog library: threads register a name and a
// time-out, report that they are alive at the top of every round, and a supervisor asks how
// many registered objects have stayed silent longer than their time-out.
//
// Times come from a monotonic clock that tests may replace (swwdt_set_clock).
#pragma once

#include <cstdint>

extern "C" {

// Registers an object watched with a time-out in seconds; counts it as alive now.
// Returns its identifier (0 or more), or -1 for a missing name, a time-out below 1 or a
// full table.
int swwdt_register(const char *name, int timeout_seconds);

// The object reports that it is alive. 0, or -1 for an identifier not registered.
int swwdt_alive(int id);

// Number of registered objects whose last report is older than their time-out.
int swwdt_watching();

// Prints the table (name, time-out, seconds since the last report) on standard error.
void swwdt_dump();

// Stops watching the object. 0, or -1 for an identifier not registered.
int swwdt_unregister(int id);

// Replaces the clock (milliseconds of a monotonic time); null restores the system's.
void swwdt_set_clock(int64_t (*now_ms)());
}
