/*
 * Reads a process's figures from its /proc text files afresh on each call, so callers measure a
 * span by subtracting two readings.
 */
#include "process_stats.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <unistd.h>

double cpu_seconds(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The last parenthesis is sought because the process name may itself contain spaces and
    // parentheses.
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos)
        return -1;
    // Skips the parenthesis and the space, so the first word read is field 3.
    std::istringstream fields(stat.substr(paren + 2));
    std::string field;
    long long ticks = 0;
    for (int n = 3; n <= 15 && fields >> field; ++n) // behind the name: utime is field 14, stime 15
        if (n == 14 || n == 15)
            ticks += std::atoll(field.c_str());
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

long resident_kib(pid_t pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmRSS:", 0) == 0)
            return std::atol(line.c_str() + 6);
    return -1;
}
