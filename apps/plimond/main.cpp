// Entry of plimond: options, daemon, watchdog registration, signals, platform control,
// the request server, the tables, and the request loop.
#include "action_server.h"
#include "action_signal.h"
#include "action_spawn.h"
#include "action_timeout.h"
#include "camera_log.h"
#include "config_store.h"
#include "event_db.h"
#include "long_options.h"
#include "control.h"
#include "plimond.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>

const char *app_name = "ACTION";

namespace {

// A colon marks an option that takes an argument: -p, -d and -t do, -b and -w do not.
const char kOptions[] = "p:d:t:bw";
const char kUsage[] = "Usage: plimond [-p pid file] [-d debug level] [-t event server timeout (s)] [-b] [-w]\n";

// Keeps descriptors 0 to 2 open, so that no socket is ever given one of them.
void reserve_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) >= 0)
            continue;
        // open returns the lowest free descriptor, and the loop goes upwards, so the result is
        // normally fd itself and simply stays open. The dup2 branch covers the case where it is
        // another number.
        const int null_fd = open("/dev/null", O_RDWR);
        if (null_fd >= 0 && null_fd != fd) {
            dup2(null_fd, fd);
            close(null_fd);
        }
    }
}

void read_options(int argc, char **argv)
{
    bool background = false, watchdog = false;
    opterr = 0; // unknown options are ignored
    int option;
    while ((option = getopt(argc, argv, kOptions)) != -1) {
        switch (option) {
        case 'p': g_action_settings.pid_path = optarg; break;
        case 'd':
            current_dbg_level.store(std::atoi(optarg));
            VLOG_RAW(kLogAlways, "Debug Level: %d\n", current_dbg_level.load());
            break;
        case 't':
            // atoi gives 0 for text that is not a number. Any value up to 30 makes a Waiting
            // action fail at its first expiry instead of reporting that it is alive.
            g_action_settings.event_server_timeout = std::atoi(optarg);
            VLOG_RAW(kLogAlways, "Event Server Timeout: %d sec\n", g_action_settings.event_server_timeout);
            break;
        case 'b': background = true; break;
        case 'w': watchdog = true; break;
        default: break;
        }
    }
    // A failure is only logged and the process carries on in the foreground.
    if (background && daemon(0, 0) != 0)
        VLOG(kLogAlways, "cannot run as a daemon\n");
    if (watchdog)
        action_spawn_script("/j/bin/wtd_update.sh", {"add", "/j/bin/plimond", "/etc/init.d/plimond.sh", "restart"});
}

// The number of alarm inputs, which numbers the alarm outputs after them.
void action_get_input_count()
{
    ConfigStore store;
    char value[8];
    // When the key is missing, the setting keeps the value it had.
    if (store.read("IOPort.NbrOfInputs", value, sizeof value))
        g_action_settings.alarm_inputs = std::atoi(value);
}

} // namespace

int main(int argc, char **argv)
{
    // Line buffering makes each log line appear at once even when stdout is a pipe or a file.
    setvbuf(stdout, nullptr, _IOLBF, 0);
    reserve_standard_descriptors();
    // A status of 0 or more is the exit code; a negative one means that start-up goes on.
    if (int status = long_option_handle(argc, argv, kOptions, "plimond", kUsage); status >= 0)
        return status;
    // daemon() forks, and threads do not survive a fork, so this has to come before control_init
    // starts the LED state thread.
    read_options(argc, argv);
    // Repeated because daemon() reworks descriptors 0 to 2; it must be done before the server
    // socket is opened.
    reserve_standard_descriptors();
    action_install_signals();

    if (control_init() < 0)
        VLOG(kLogAlways, "control_init fail!\n");

    ActionServer server;
    if (action_server_open(server, "/tmp/iaction.sck") != 0)
        VLOG(kLogAlways, "Fail to init eventd server\n");
    else
        VLOG(kLogAlways, "init server finish!\n");

    evt_db_init();
    // Needs the event count just loaded. If the load failed the count is 0, and every time-out is
    // refused as outside the table.
    action_timeout_reset(g_tables.event_count);
    VLOG(kLogAlways, "init db finish!\n");
    VLOG(kLogAlways, "Init DevID node %s\n", "Properties.Product.Model");
    action_get_input_count();

    // A negative return is the only way out of the loop and leads to the shutdown below.
    while (action_handle_socket(server) >= 0) {
        action_signal_work();
        action_reap_children();
    }

    VLOG(kLogAlways, "close action server\n");
    action_server_close(server);
    control_deinit();
    return 0;
}
