// The camera's web configuration as the tests play it: it writes the changed keys into the
// camera root's "etc/device.conf" first (a restart of a profile reads the whole file again)
// and then tells the stream server on its profile-update socket, one message on one
// connection, which it closes.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace testing_support {

using ConfigKeys = std::vector<std::pair<std::string, std::string>>;

// Sets each key in `conf`: every line of the key gets the new value; a key without a line
// is appended.
void set_config_keys(const std::string &conf, const ConfigKeys &keys);

class WebConfig {
public:
    WebConfig(std::string root, std::string socket_path)
        : root_(std::move(root)), socket_(std::move(socket_path))
    {
    }
    // Sets the keys, sends the message and waits until the daemon has closed the
    // connection (it has then taken the message). false when it could not be sent.
    bool update(const ConfigKeys &keys, const std::string &message) const;
    bool send(const std::string &message) const { return update({}, message); }

private:
    std::string root_, socket_;
};

} // namespace testing_support
