// Helper scripts of the camera, started in the background without a shell.
#pragma once

#include <initializer_list>
#include <sys/types.h>

// Starts the script at the camera path `script` with `args` (argv[1]...), with default
// signal dispositions and an empty signal mask; does not wait. The pid, or -1.
pid_t action_spawn_script(const char *script, std::initializer_list<const char *> args);
// Reaps the scripts that have ended (called by the request loop).
void action_reap_children();
