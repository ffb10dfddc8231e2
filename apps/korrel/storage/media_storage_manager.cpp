/*
 * Mirrors the storage daemon's answers in a list of shared records and acts on what changes. A
 * list update builds a record for each new entry, asks for its status and only then puts it in the
 * list; the thread later asks again for each record and has space freed on a full one that may be
 * overwritten. Two locks guard this: query_lock covers a whole exchange with the daemon, and
 * list_lock covers short reads and writes of the list and its fields. Where both are needed,
 * query_lock is taken first, and list_lock is let go before a query or a storage operation starts.
 * Starting fills the list before the thread runs, and stopping joins the thread before the records
 * are released.
 */
#include "media_storage_manager.h"

#include "korrel_log.h"
#include "media_storage_device.h"
#include "service_message.h"

#include "camera_root.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <mutex>
#include <thread>
#include <vector>

namespace {

constexpr const char *kStorageSocket = "/tmp/storage.sck";
// This is the pause between rounds, so the time a round takes comes on top of it.
constexpr auto kCheckPeriod = std::chrono::seconds(5);

// Neither mutex is recursive, so a function that takes one must not be called with that one held.
struct StorageManager {
    std::mutex query_lock; // storage daemon queries and list rebuilds, one at a time
    std::mutex list_lock;  // the list and every record's fields
    std::vector<StorageRef> list;
    // Waits on list_lock, which therefore guards `run` as well as the list.
    std::condition_variable wake;
    bool run = false;
    std::thread thread;
};

// A started thread has to be joined through media_storage_manager_stop before this object goes
// away, because destroying a joinable std::thread ends the process.
StorageManager g_storage;

// The list in order, taken under the lock, for walks that query or call operations.
std::vector<StorageRef> list_copy()
{
    // Copies the references, not the records: a record dropped during the walk stays alive, but
    // its fields still need the lock.
    std::lock_guard lock(g_storage.list_lock);
    return g_storage.list;
}

// Gives all fields as they were at one moment. Operations called on such a copy run without the
// lock, and what they write into it does not reach the shared record.
StorageRecord record_copy(const StorageRef &record)
{
    std::lock_guard lock(g_storage.list_lock);
    return *record;
}

// One request to the storage daemon and its answer (empty when there is none).
int storage_query_result(const char *request, char *reply, std::size_t size)
{
    if (service_message_query(kStorageSocket, request, reply, size) == 0)
        return 0;
    MEDIA_LOG("send message to '%s' failed", kStorageSocket);
    return -1;
}

// Asks the status of a record and applies a real answer; the caller holds query_lock.
void refresh_status(const StorageRef &record)
{
    char request[128];
    {
        // The lock covers only the reading of the fields. The longest request fits the buffer: 28
        // characters of fixed text, 63 of type name, 5 for ", ID=" and 11 of number make 107.
        std::lock_guard lock(g_storage.list_lock);
        std::snprintf(request, sizeof request, "STORAGE: GETSTATUS_OP, Type=%s, ID=%d", record->type_name,
                      record->id);
    }
    char reply[2048];
    if (storage_query_result(request, reply, sizeof reply) != 0)
        return; // keep the last answered state
    StorageStatus status = storage_status_parse(reply);
    if (status.full)
        VLOG(3, "=============================\nSTORAGE is FULL\n=============================\n\n");
    bool became_present;
    StorageRecord now;
    {
        std::lock_guard lock(g_storage.list_lock);
        // Compared before the new status overwrites the old one. A record starts with exist 0 by
        // default, so a first answer with Exist=yes also counts as a change and leads to cleanup.
        became_present = status.exist && !record->status.exist;
        // The status is replaced as a whole, so an item absent from this answer goes back to its
        // default and does not keep its earlier value.
        record->status = status;
        now = *record;
    }
    if (became_present && now.ops->cleanup)
        now.ops->cleanup(&now);
    VLOG(3,
         "%s%d Exist=%d, Cause=%d, StorageTargetType=%d, Mount=%s, Directory=%s, Full=%d, Overwrite=%d, "
         "TotalSize=%u, UsedSize=%u, FreeSize=%u, RemainSize=%u CleanSize=%u\n",
         now.type_name, now.id, status.exist, status.cause, status.storage_type, status.mount_path.c_str(),
         status.directory.c_str(), status.full, status.overwrite, status.total_size, status.used_size,
         status.free_size, status.remain_size, status.clean_size);
}

// The record is not yet visible to other threads, so its fields are set without the lock. Type and
// id are in place before init sees the record, and an unknown type word also needs an operation
// table here, since init is called without a check.
StorageRef make_record(const StorageListEntry &entry)
{
    auto record = std::make_shared<StorageRecord>();
    std::snprintf(record->type_name, sizeof record->type_name, "%s", entry.type.c_str());
    record->id = entry.id;
    record->kind = storage_kind_of(entry.type.c_str());
    record->ops = media_storage_ops_of(record->kind);
    record->ops->init(record.get(), record->kind);
    return record;
}

// The caller holds query_lock. Entries are added or replaced but not removed for being absent from
// the answer.
void update_list_locked()
{
    char reply[256];
    storage_query_result("STORAGE: GETLIST_OP", reply, sizeof reply);
    MEDIA_LOG("STORAGE: GETLIST_OP: %s", reply);
    auto entries = storage_list_parse(reply);
    // An answer without "List=" says nothing about the storages, so the list stays as it is.
    if (!entries)
        return;
    for (const StorageListEntry &entry : *entries) {
        int kind = storage_kind_of(entry.type.c_str());
        StorageRef dropped;
        {
            std::lock_guard lock(g_storage.list_lock);
            auto &list = g_storage.list;
            // The id alone identifies an entry. With "SD 1" in the list, an answer of "CIFS 1"
            // drops the SD record and appends a CIFS one at the end; "SD 1" again changes nothing
            // and asks no status.
            auto it = std::find_if(list.begin(), list.end(), [&](const StorageRef &r) { return r->id == entry.id; });
            if (it != list.end() && (*it)->kind == kind)
                continue;
            if (it != list.end()) {
                // This reference keeps the record alive past the erase, so that release can run
                // after the lock is gone.
                dropped = *it;
                list.erase(it);
            }
        }
        if (dropped)
            dropped->ops->release(dropped.get()); // holders keep the record itself
        StorageRef record = make_record(entry);
        // Done before the record is listed, so lookups find it with its status already asked for.
        // If the query fails, it is listed with the status it has.
        refresh_status(record);
        std::lock_guard lock(g_storage.list_lock);
        g_storage.list.push_back(record);
    }
}

void check_storages()
{
    for (const StorageRef &record : list_copy()) {
        // Taken anew for each record, so that other callers can get their queries in between two
        // storages. It stays held through the space cleanup.
        std::lock_guard query(g_storage.query_lock);
        refresh_status(record);
        StorageRecord now = record_copy(record);
        // Cleanup needs a storage with no fault cause and a mount that is confirmed; a kind
        // without an is_mounted operation is passed over.
        if (now.status.cause != 0 || !now.ops->is_mounted || now.ops->is_mounted(&now) != 0)
            continue;
        if (!now.status.full || !now.status.overwrite)
            continue;
        if (!now.ops->db_cleanup || now.ops->db_cleanup(&now, now.status.clean_size) < 0)
            MEDIA_LOG("failed to do cleanup for %s mount point %s directory %s", now.type_name,
                      now.status.mount_path.c_str(), now.status.directory.c_str());
    }
}

void storage_check_loop()
{
    std::unique_lock lock(g_storage.list_lock);
    while (g_storage.run) {
        // The condition is tested before waiting as well, so a stop that came earlier is not
        // missed. The first check follows one full period after the start.
        g_storage.wake.wait_for(lock, kCheckPeriod, [] { return !g_storage.run; });
        if (!g_storage.run)
            break;
        // check_storages takes list_lock itself and may wait long for the daemon.
        lock.unlock();
        check_storages();
        lock.lock();
    }
}

// `match` runs with list_lock held, so it must neither take that lock nor query. The first hit in
// list order wins, and the result shares ownership of the record.
template <typename Match> StorageRef find_first(Match match)
{
    std::lock_guard lock(g_storage.list_lock);
    for (const StorageRef &r : g_storage.list) {
        if (match(*r))
            return r;
    }
    return nullptr;
}

} // namespace

// An empty mount holds nothing; without that test it would be a prefix of every path.
bool path_within(const std::string &path, const std::string &mount)
{
    if (mount.empty() || path.compare(0, mount.size(), mount) != 0)
        return false;
    // "/mnt/mmc01/x" begins with "/mnt/mmc0", but the character at index 9 is '1' and not '/', so
    // it is outside. A mount written with a final '/' already ends on a boundary.
    return path.size() == mount.size() || mount.back() == '/' || path[mount.size()] == '/';
}

int media_storage_manager_start()
{
    media_storage_manager_update_st_list();
    std::lock_guard lock(g_storage.list_lock);
    // Set before the thread exists, or the loop could see false and end at once.
    g_storage.run = true;
    try {
        g_storage.thread = std::thread(storage_check_loop);
    } catch (const std::system_error &) {
        // The call still returns 0: the list stays usable, without the periodic refresh.
        g_storage.run = false;
        MEDIA_LOG("created thread failure!");
    }
    return 0;
}

void media_storage_manager_stop()
{
    MEDIA_LOG("wait the storage_check_loop");
    {
        // Changing `run` under the lock keeps the wake-up from falling between the loop's test and
        // its wait.
        std::lock_guard lock(g_storage.list_lock);
        g_storage.run = false;
    }
    g_storage.wake.notify_all();
    // Without a started thread there is nothing to join, and only the list is emptied.
    if (g_storage.thread.joinable())
        g_storage.thread.join();
    std::vector<StorageRef> released;
    {
        std::lock_guard lock(g_storage.list_lock);
        // Moved out under the lock so that the release operations run without it.
        released.swap(g_storage.list);
    }
    for (const StorageRef &r : released)
        r->ops->release(r.get());
}

void media_storage_manager_update_st_list()
{
    std::lock_guard query(g_storage.query_lock);
    update_list_locked();
}

void media_storage_manager_add_storage(const StorageRef &record)
{
    if (!record)
        return;
    record->ops = media_storage_ops_of(record->kind);
    std::lock_guard lock(g_storage.list_lock);
    g_storage.list.push_back(record);
}

void media_storage_manager_update_status(const StorageRef &record)
{
    if (!record)
        return;
    std::lock_guard query(g_storage.query_lock);
    refresh_status(record);
}

StorageRef media_storage_get_by_id(int id, bool refresh)
{
    StorageRef found = find_first([&](const StorageRecord &r) { return r.id == id; });
    if (!found && refresh) {
        MEDIA_LOG("could not found id=%d", id);
        media_storage_manager_update_st_list();
    }
    return found;
}

StorageRef media_storage_get_by_mount(const char *path)
{
    std::string wanted = path ? path : "";
    // With a null or empty path nothing matches. A record whose type is still the default 255 is
    // passed over too.
    StorageRef found = find_first(
        [&](const StorageRecord &r) { return r.status.storage_type == 1 && path_within(wanted, r.status.mount_path); });
    if (!found && !wanted.empty())
        media_storage_manager_update_st_list();
    return found;
}

std::string media_storage_get_path(const StorageRef &record)
{
    if (!record)
        return {};
    std::string path = record_copy(record).status.mount_path;
    VLOG(1, "storage path=%s\n", path.c_str());
    return path;
}

std::string media_storage_type_name(const StorageRef &record)
{
    return record ? std::string(record_copy(record).type_name) : std::string();
}

std::string media_storage_get_folder(int kind)
{
    StorageRef found = find_first([&](const StorageRecord &r) { return r.kind == kind; });
    if (found)
        return media_storage_get_path(found);
    media_storage_manager_update_st_list();
    MEDIA_LOG("can not find storage type=%d, checking \"STORAGE: GETLIST_OP\"", kind);
    return {};
}

int media_storage_is_alive(int kind)
{
    StorageRef found = find_first([&](const StorageRecord &r) { return r.kind == kind; });
    if (found)
        return record_copy(found).status.exist;
    media_storage_manager_update_st_list();
    MEDIA_LOG("can not find storage type=%d, checking \"STORAGE: GETLIST_OP\"", kind);
    return 0;
}

int media_storage_is_writable(const StorageRef &record)
{
    if (!record)
        return 1;
    StorageStatus s = record_copy(record).status;
    // A full storage with overwrite 0 gives 0 and with overwrite 1 gives 1; one that does not
    // exist gives 0 in either case.
    return s.exist && (!s.full || s.overwrite) ? 1 : 0;
}

int media_storage_dir_has_entries(const char *path)
{
    DIR *dir = opendir(camera_path(path ? path : "").c_str());
    if (!dir)
        return -1;
    int found = 0;
    while (dirent *entry = readdir(dir)) {
        // Without skipping these two names an empty folder would count as filled.
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
            found = 1;
            break;
        }
    }
    closedir(dir);
    return found;
}

std::vector<StorageSnapshot> media_storage_manager_snapshot()
{
    // One lock for the whole walk makes the copies consistent with each other.
    std::lock_guard lock(g_storage.list_lock);
    std::vector<StorageSnapshot> out;
    for (const StorageRef &r : g_storage.list)
        out.push_back({r->type_name, r->id, r->kind, r->status});
    return out;
}
