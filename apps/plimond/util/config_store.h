// One reading pass over a configuration file of the camera ("/etc/device.conf",
// "/etc/hardware.conf"): opened under the camera root, read, closed with the object.
#pragma once

#include <cstddef>
#include <string>

struct cfg_node;

class ConfigStore {
public:
    explicit ConfigStore(const char *camera_file = "/etc/device.conf");
    ~ConfigStore();
    ConfigStore(const ConfigStore &) = delete;
    ConfigStore &operator=(const ConfigStore &) = delete;

    // False when the file or its root could not be opened (logged).
    bool ok() const { return root_ != nullptr; }
    bool has(const std::string &key) const;
    // The value of `key` cut to out_size - 1 characters; an absent key reads as an
    // empty text. True when the key was present.
    bool read(const std::string &key, char *out, std::size_t out_size) const;
    // The value (at most 127 characters), "" when absent.
    std::string text(const std::string &key) const;
    // The value read with atoi, 0 when absent.
    int number(const std::string &key) const;

private:
    cfg_node *handle_ = nullptr;
    cfg_node *root_ = nullptr;
};
