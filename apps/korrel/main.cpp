// korrel, the recording daemon.
// Usage: korrel [-c file] [-d level] [-b] [-w]
#include "korrel_log.h"
#include "media_misc.h"
#include "mediad.h"

#include "camera_root.h"
#include "long_options.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

extern "C" {
const char *app_name = "KORREL";
}

namespace {

const char kOptions[] = "c:d:bw";
const char kUsage[] = "Usage: korrel [-c file] [-d level] [-b] [-w]\n";

} // namespace

int main(int argc, char **argv)
{
    current_dbg_level = 1;
    std::string own_file = camera_path("/etc/korrel.conf");
    bool background = false, register_watchdog = false;
    // A status of zero or more is the exit code and ends the program here; a negative one lets the
    // getopt loop below read the arguments.
    if (int status = long_option_handle(argc, argv, kOptions, "korrel", kUsage); status >= 0)
        return status;
    // With opterr at zero getopt prints nothing about an unknown option.
    opterr = 0;
    for (int option; (option = getopt(argc, argv, kOptions)) != -1;) {
        switch (option) {
        case 'c': own_file = optarg; break;
        case 'd':
            current_dbg_level = std::atoi(optarg);
            std::fprintf(stderr, "DEBUG_LEVEL=%d\n", current_dbg_level.load());
            break;
        case 'b': background = true; break;
        case 'w': register_watchdog = true; break;
        default: break; // unknown options are ignored
        }
    }
    // Detaching comes before the server opens because fork carries over only the calling thread,
    // so threads started earlier would be lost. If it fails, the daemon prints the error and
    // carries on in the foreground.
    if (background && daemon(0, 0) != 0)
        std::perror("daemon");
    if (register_watchdog)
        media_misc_watchdog_script({"add", "/j/bin/korrel", "/etc/init.d/korrel", "restart"});
    media_misc_install_signals();
    media_server_open(own_file);
    usleep(1000);
    return 0;
}
