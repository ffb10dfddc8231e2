#include "long_options.h"

#include <cstdio>
#include <string>

LongOptionFound long_option_find(int argc, const char *const *argv, std::string_view optstring)
{
    for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
        std::string_view word = argv[i];
        if (word == "--")
            break;
        if (word.substr(0, 2) == "--")
            return {word == "--help" ? LongOption::Help : LongOption::Unknown, word};
        if (word.size() < 2 || word[0] != '-')
            continue; // an operand: getopt() looks past it
        for (std::size_t k = 1; k < word.size(); ++k) {
            std::size_t at = optstring.find(word[k]);
            if (word[k] == ':' || at == std::string_view::npos || at + 1 >= optstring.size() || optstring[at + 1] != ':')
                continue;
            if (k + 1 == word.size())
                ++i; // the next word is this option's argument
            break;
        }
    }
    return {};
}

int long_option_handle(int argc, const char *const *argv, std::string_view optstring, const char *program,
                       const char *usage)
{
    LongOptionFound found = long_option_find(argc, argv, optstring);
    if (found.kind == LongOption::Help) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (found.kind == LongOption::Unknown) {
        std::fprintf(stderr, "%s: unknown option '%s'\n", program, std::string(found.argument).c_str());
        std::fputs(usage, stderr);
        return 2;
    }
    return -1;
}
