/*
 * Reports the local IPv4 address of a connected socket and loads the process-wide log switches.
 * Loading fills a local record that starts from the defaults and assigns it to the global in one
 * step when reading ends. A key absent from the file therefore returns to its default and does not
 * keep the value of an earlier load.
 */
#include "common.h"

#include "camera_root.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <sys/socket.h>

extern "C" {

LogShm g_logshm{0, 1, 1, 1, {0, 0}, 0};

int JCOMM_bind_ifa(int fd, char *buf, int size)
{
    if (buf == nullptr || size <= 0)
        return -1;
    // Emptied first, so that each failure below leaves a valid empty string.
    buf[0] = '\0';
    sockaddr_in local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0 || local.sin_family != AF_INET)
        return -1;
    char text[INET_ADDRSTRLEN];
    if (inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr)
        return -1;
    std::snprintf(buf, static_cast<size_t>(size), "%s", text);
    return 0;
}

int mod_log_init()
{
    LogShm settings{0, 1, 1, 1, {0, 0}, 0};
    std::string path = camera_path("/etc/logshm.conf");
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        g_logshm = settings;
        return -1;
    }
    char line[128];
    while (std::fgets(line, sizeof line, file) != nullptr) {
        // The key must match exactly: "error =0" changes nothing, because the key is then "error "
        // with a blank.
        char *eq = std::strchr(line, '=');
        if (eq == nullptr)
            continue;
        *eq = '\0';
        // Text that is not a number counts as 0, which switches the setting off.
        int value = std::atoi(eq + 1);
        if (std::strcmp(line, "detailed") == 0)
            settings.detailed = value;
        else if (std::strcmp(line, "error") == 0)
            settings.error_on = value;
        else if (std::strcmp(line, "warning") == 0)
            settings.warning_on = value;
        else if (std::strcmp(line, "connection") == 0)
            settings.connection_on = value;
        else if (std::strcmp(line, "persistent") == 0)
            settings.persistent = value;
    }
    std::fclose(file);
    g_logshm = settings;
    return 0;
}

void mod_log_exit() {}
}
