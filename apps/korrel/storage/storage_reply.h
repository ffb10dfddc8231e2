// Readers of the storage daemon's answers (pure functions over the reply text).
#pragma once

#include <optional>
#include <string>
#include <vector>

// Storage kinds from the list's type word (any case); USB and SD are local storages.
enum StorageKind {
    kStorageUsb = 0,
    kStorageSd = 1,
    kStorageCifs = 2,
    kStorageIscsi = 3,
    kStorageNfs = 4,
    kStorageCumo = 5,
    kStorageOos = 6,
    kStorageUnknown = 255,
};

int storage_kind_of(const char *type_word);
bool storage_kind_is_local(int kind);

struct StorageListEntry {
    std::string type; // at most 63 characters
    int id;
};

// The entries after "List=" ("SD 1+USB 2"); nullopt when the reply has no "List=".
std::optional<std::vector<StorageListEntry>> storage_list_parse(const char *reply);

// What a status answer says of a storage; absent items take these defaults.
struct StorageStatus {
    int exist = 0;
    int cause = 0; // "disconnect" 1, "umount" 2, "mountfail" 3, otherwise 0
    unsigned storage_type = 255;
    int full = 0;
    std::string mount_path = "/tmp";
    std::string directory = "/";
    int overwrite = 0; // "Action" is "delete"
    unsigned remain_size = 50 * 1024;
    unsigned total_size = 0;
    unsigned used_size = 0;
    unsigned free_size = 0;
    unsigned clean_size = 100 * 1024;
};

StorageStatus storage_status_parse(const char *reply);
