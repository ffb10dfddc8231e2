// Storage manager: korrel's list of the storages that the storage daemon ("/tmp/storage.sck")
// manages, refreshed every 5 s by a thread of its own.
//
// Records are shared: a lookup hands out a reference that keeps the record alive after a
// list update drops it. Fields change under the list lock; other threads read them only
// through the accessors below. Queries to the storage daemon run one at a time, outside
// the list lock, so a hung storage daemon delays only the caller of the query.
#pragma once

#include "storage_reply.h"

#include <memory>
#include <string>

struct StorageRecord;

// The operations of a storage kind, each taking the record first.
struct media_storage_ops {
    int (*init)(StorageRecord *record, int kind);
    // The exist flag turned from 0 to 1.
    int (*cleanup)(StorageRecord *record);
    // The record leaves the list.
    void (*release)(StorageRecord *record);
    // 0 when mounted, -1 otherwise.
    int (*is_mounted)(StorageRecord *record);
    // A full storage may be overwritten: free `clean_size` bytes. Negative on failure.
    int (*db_cleanup)(StorageRecord *record, unsigned clean_size);
};

struct StorageRecord {
    char type_name[64];
    int id;
    int kind; // StorageKind
    StorageStatus status;
    const media_storage_ops *ops;
};

using StorageRef = std::shared_ptr<StorageRecord>;

// First list update, then the storage thread. 0.
int media_storage_manager_start();
// Ends the storage thread, releases and empties the list.
void media_storage_manager_stop();

// Rebuilds the list from "STORAGE: GETLIST_OP".
void media_storage_manager_update_st_list();
// Appends a record made elsewhere (its kind's operations are set here).
void media_storage_manager_add_storage(const StorageRef &record);

// Refreshes one record from "STORAGE: GETSTATUS_OP"; a failed query changes nothing.
void media_storage_manager_update_status(const StorageRef &record);

// The record with that id; a miss with `refresh` updates the list and still misses.
StorageRef media_storage_get_by_id(int id, bool refresh);
// The first storage of type 1 whose mount path holds `path` (on a path boundary); a miss
// with a non-empty path updates the list and still misses.
StorageRef media_storage_get_by_mount(const char *path);
// The record's mount path (a camera path), "" for no record.
std::string media_storage_get_path(const StorageRef &record);
// The record's type word, "" for no record.
std::string media_storage_type_name(const StorageRef &record);
// The mount path of the first record of that kind ("" and a list update when none).
std::string media_storage_get_folder(int kind);
// The exist flag of the first record of that kind (0 and a list update when none).
int media_storage_is_alive(int kind);
// 1 when there is no record, or it exists and is not full or may be overwritten; else 0.
int media_storage_is_writable(const StorageRef &record);
// 1 when the folder at the camera path holds an entry, 0 when empty, -1 when unreadable.
int media_storage_dir_has_entries(const char *path);

// True when `path` is `mount` or lies below it (compared on a "/" boundary).
bool path_within(const std::string &path, const std::string &mount);

// Copies of the records in list order (tests and dumps).
struct StorageSnapshot {
    std::string type_name;
    int id;
    int kind;
    StorageStatus status;
};
std::vector<StorageSnapshot> media_storage_manager_snapshot();
