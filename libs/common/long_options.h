// The daemons read short options with getopt(), which would take "--bogus" for the cluster
// "-b -o -g -u -s" (and "-b" daemonises). Before their getopt loop they look for long
// options: "--help" and nothing else is known.
#pragma once

#include <string_view>

enum class LongOption { None, Help, Unknown };

struct LongOptionFound {
    LongOption kind = LongOption::None;
    std::string_view argument; // the first "--..." argument met, as given
};

// The first argument of argv[1..argc) that begins with "--", read the way getopt() reads
// `optstring`: an option's argument (the rest of its word, or the next word for an option
// followed by ':') is not an option, and "--" alone ends the options.
LongOptionFound long_option_find(int argc, const char *const *argv, std::string_view optstring);

// For a daemon's entry: on "--help" prints `usage` to standard output and returns 0; on
// another long option prints what was not known and `usage` to standard error and returns
// 2; returns -1 when there is none (go on with getopt()).
int long_option_handle(int argc, const char *const *argv, std::string_view optstring, const char *program,
                       const char *usage);
