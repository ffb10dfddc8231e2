/*
 * Rewrites keys in a configuration file and reports the change over a Unix socket. The file is
 * written before the connection is made, so a receiver that reads it on the message finds the new
 * values. Success means that the whole message was sent and the peer was then seen to close.
 */
#include "web_config.h"

#include "socket_support.h"
#include "test_support.h"

#include <poll.h>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

namespace testing_support {

void set_config_keys(const std::string &conf, const ConfigKeys &keys)
{
    if (keys.empty())
        return;
    std::istringstream lines(read_file(conf));
    std::vector<bool> seen(keys.size(), false);
    std::string out, line;
    while (std::getline(lines, line)) {
        for (std::size_t k = 0; k < keys.size(); ++k) {
            // The "=" is part of the match, so the key "rate" leaves a line "rate2=5" alone.
            if (line.rfind(keys[k].first + "=", 0) == 0) {
                line = keys[k].first + "=" + keys[k].second;
                seen[k] = true;
            }
        }
        out += line + "\n";
    }
    for (std::size_t k = 0; k < keys.size(); ++k) {
        if (!seen[k])
            out += keys[k].first + "=" + keys[k].second + "\n";
    }
    write_file(conf, out);
}

bool WebConfig::update(const ConfigKeys &keys, const std::string &message) const
{
    set_config_keys(root_ + "/etc/device.conf", keys);
    int fd = connect_unix(socket_);
    if (fd < 0)
        return false;
    bool sent = ::send(fd, message.data(), message.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(message.size());
    // This ends only the sending side: the peer reads end of file while its own close can still be
    // seen here.
    shutdown(fd, SHUT_WR);
    // The daemon closes once it has read the whole message and applied it.
    bool closed = sent && closed_by_peer(fd, 20000);
    close(fd);
    return closed;
}

} // namespace testing_support
