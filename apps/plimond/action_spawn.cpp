/*
 * Starts camera scripts as background child processes and collects those that have ended. Starting
 * does not wait, so action_reap_children has to be called regularly or ended scripts stay behind
 * as zombies.
 */
#include "action_spawn.h"

#include "camera_log.h"
#include "camera_root.h"

#include <csignal>
#include <cstring>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

extern char **environ;

pid_t action_spawn_script(const char *script, std::initializer_list<const char *> args)
{
    const std::string path = camera_path(script);
    // The vector holds bare pointers, so path and the arguments must live until posix_spawn
    // returns, and a null must end the list.
    std::vector<char *> argv{const_cast<char *>(path.c_str())};
    for (const char *arg : args)
        argv.push_back(const_cast<char *>(arg));
    argv.push_back(nullptr);

    // An ignored or blocked signal would survive exec and change how the script's own
    // tools behave (an ignored SIGCHLD loses their exit statuses).
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, path.c_str(), nullptr, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        VLOG(kLogAlways, "cannot start %s: %s\n", script, std::strerror(error));
        return -1;
    }
    return pid;
}

void action_reap_children()
{
    // With WNOHANG the loop stops as soon as no ended child is left.
    while (waitpid(-1, nullptr, WNOHANG) > 0) {
    }
}
