/*
 * Reads single values out of a parsed configuration file. The constructor opens the file and keeps
 * its root node, and the lookups all start from that node, so after a failed open they report the
 * key as absent. text() and number() are built on read(), and the destructor releases the handle
 * even if no root was found.
 */
#include "config_store.h"

#include "camera_log.h"
#include "camera_root.h"
#include "cfg.h"

#include <cstdlib>

namespace {
constexpr std::size_t kValueMax = 128;
}

ConfigStore::ConfigStore(const char *camera_file)
{
    const std::string path = camera_path(camera_file);
    handle_ = cfg_init(path.c_str());
    if (handle_ == nullptr) {
        VLOG(0, "init %s failed.\n", camera_file);
        return;
    }
    root_ = cfg_find_param_node(handle_, "root");
    if (root_ == nullptr)
        VLOG(0, "could not find root node of %s!\n", camera_file);
}

ConfigStore::~ConfigStore()
{
    if (handle_ != nullptr)
        cfg_deinit(handle_);
}

bool ConfigStore::has(const std::string &key) const
{
    return root_ != nullptr && cfg_find_param_node(root_, key.c_str()) != nullptr;
}

bool ConfigStore::read(const std::string &key, char *out, std::size_t out_size) const
{
    if (out == nullptr || out_size == 0)
        return false;
    out[0] = '\0';
    if (root_ == nullptr)
        return false;
    cfg_node *node = cfg_find_param_node(root_, key.c_str());
    if (node == nullptr)
        return false;
    if (cfg_get_param_value(node, out, static_cast<int>(out_size)) != 0) {
        out[0] = '\0';
        return false;
    }
    return true;
}

std::string ConfigStore::text(const std::string &key) const
{
    char value[kValueMax];
    // The result can be ignored because read() leaves an empty string when it fails.
    read(key, value, sizeof value);
    return value;
}

// "12abc" gives 12, while "abc" gives 0, just like an absent key.
int ConfigStore::number(const std::string &key) const { return std::atoi(text(key).c_str()); }
