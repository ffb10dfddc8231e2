// Handle and node API of the configuration store, and the live configuration of param_get.
#include "cfg.h"

#include "camera_root.h"
#include "cfg_store.h"

#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <shared_mutex>

// One type serves as both handle and node, since callers hold the same pointer type for either;
// is_handle tells them apart.
struct cfg_node {
    struct Store *store;
    std::string key; // full dotted key; "" for the root
    bool is_handle;
};

// The handle lives inside the store and points back to it, so a store must stay at its address.
// Nodes sit in a deque because adding at its end leaves pointers to earlier nodes valid, which a
// vector would not.
struct Store {
    cfg::KeyValueTable table;
    cfg_node handle{this, {}, true};
    std::mutex nodes_lock; // nodes are created on lookup, possibly from several threads
    std::deque<cfg_node> nodes;
};

cfg_node *cfg_init(const char *path)
{
    if (path == nullptr)
        return nullptr;
    std::string text;
    if (!cfg::read_file(path, text))
        return nullptr;
    // Owned here until parsing is done; the release then leaves cfg_deinit to delete the store
    // through the handle.
    auto store = std::make_unique<Store>();
    store->table.parse(text, path);
    return &store.release()->handle;
}

cfg_node *cfg_find_param_node(cfg_node *parent, const char *key)
{
    if (parent == nullptr || key == nullptr)
        return nullptr;
    Store *store = parent->store;
    std::string full;
    if (parent->is_handle) {
        if (std::strcmp(key, "root") == 0)
            full.clear();
        else
            full = key;
    } else {
        // Below "Image" the key "I0" becomes "Image.I0"; below the root a key is already complete.
        full = parent->key.empty() ? std::string(key) : parent->key + '.' + key;
    }
    if (!full.empty() && !store->table.has_node(full))
        return nullptr;
    // The table does not change after cfg_init and is read without a lock. Each successful lookup
    // adds a node, even for a key found before, and it stays until cfg_deinit.
    std::lock_guard lock(store->nodes_lock);
    return &store->nodes.emplace_back(cfg_node{store, std::move(full), false});
}

namespace {

int copy_value(const std::string &value, char *buf, int size)
{
    std::size_t n = std::min(value.size(), static_cast<std::size_t>(size - 1));
    std::memcpy(buf, value.data(), n);
    buf[n] = '\0';
    return 0;
}

} // namespace

int cfg_get_param_value(cfg_node *node, char *buf, int size)
{
    if (node == nullptr || node->is_handle || buf == nullptr || size < 1)
        return -1;
    // A node that is only a prefix, such as "Image" when just "Image.Count" is set, has no value
    // and fails here, as does the root.
    const std::string *value = node->store->table.value(node->key);
    if (value == nullptr)
        return -1;
    return copy_value(*value, buf, size);
}

int cfg_deinit(cfg_node *handle)
{
    if (handle == nullptr || !handle->is_handle)
        return -1;
    // This also frees the handle itself, which is a member of the store.
    delete handle->store;
    return 0;
}

namespace {

std::shared_mutex live_lock;
std::unique_ptr<cfg::KeyValueTable> live_table;

} // namespace

int param_reload()
{
    std::string path = camera_path("/etc/device.conf");
    std::string text;
    // A failed read returns before the swap, so the table loaded earlier stays in use.
    if (!cfg::read_file(path.c_str(), text))
        return -1;
    auto table = std::make_unique<cfg::KeyValueTable>();
    table->parse(text, path);
    // Parsing is finished by now, so readers are held up only while the table is exchanged.
    std::unique_lock lock(live_lock);
    live_table = std::move(table);
    return 0;
}

int param_get(const char *key, char *buf, int size)
{
    if (key == nullptr || buf == nullptr || size < 1)
        return -1;
    {
        // Held until the value is copied, because a reload destroys the old table and its strings.
        // The block ends before param_reload is called, which locks the same mutex exclusively and
        // would otherwise wait for this thread.
        std::shared_lock lock(live_lock);
        if (live_table) {
            const std::string *value = live_table->value(key);
            return value ? copy_value(*value, buf, size) : -1;
        }
    }
    if (param_reload() != 0)
        return -1;
    // This goes no deeper than one level: once set, live_table is only ever replaced by another
    // table.
    return param_get(key, buf, size);
}
