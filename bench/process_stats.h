// What /proc tells the benchmarks about a process they started.
#pragma once

#include <sys/types.h>

// CPU seconds (user and system, all threads) of a process; -1 when it is gone.
double cpu_seconds(pid_t pid);
// Resident memory of a process in KiB; -1 when it is gone.
long resident_kib(pid_t pid);
