/*
 * Supplies the storage operations as two constant tables, one of which media_storage_ops_of picks
 * by storage kind. The local table works on the record's mount path, passed through camera_path
 * first, and on the event database client; the other reports failure from each operation that
 * returns a result. The mounted check reads the system's mount table and leaves the matching to
 * mount_table_has, which works on plain text.
 */
#include "media_storage_device.h"

#include "korrel_log.h"

#include "camera_root.h"
#include "evtdb.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

// A mount-table field with its octal escapes ("\040" for a blank) undone.
std::string unescape_field(const std::string &field)
{
    std::string out;
    for (std::size_t i = 0; i < field.size(); ++i) {
        // Needs a backslash and three octal digits, so stoi always has digits to convert; "\134"
        // becomes character 92, a backslash. Any other backslash is copied as it stands.
        bool escape = field[i] == '\\' && i + 3 < field.size() &&
                      std::strspn(field.c_str() + i + 1, "01234567") >= 3;
        if (escape) {
            out += static_cast<char>(std::stoi(field.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += field[i];
        }
    }
    return out;
}

std::string without_trailing_slash(std::string path)
{
    // The size check keeps the root path "/" from becoming empty.
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

int device_init(StorageRecord *, int) { return 0; }

// Moves the left-over temporary recordings of the storage aside, into ".temp/<seconds>".
// Both steps use the file system directly: the mount path comes from the storage daemon.
int device_cleanup(StorageRecord *record)
{
    fs::path mount = camera_path(record->status.mount_path);
    std::error_code error;
    // The parent directory must exist before the rename, which does not create it. Errors from
    // either step are only logged, so a storage without a "recording" folder still returns 0.
    fs::create_directories(mount / ".temp", error);
    VLOG(1, "mkdir %s: %s\n", (mount / ".temp").c_str(), error ? error.message().c_str() : "ok");
    fs::path target = mount / ".temp" / std::to_string(std::time(nullptr));
    fs::rename(mount / "recording", target, error);
    VLOG(1, "move %s to %s: %s\n", (mount / "recording").c_str(), target.c_str(),
         error ? error.message().c_str() : "ok");
    return 0;
}

void device_release(StorageRecord *) {}

// Returns 0 when mounted; an unreadable mount table gives -1, just like a missing entry.
int device_is_mounted(StorageRecord *record)
{
    std::ifstream file("/proc/mounts");
    if (!file)
        return -1;
    std::stringstream text;
    text << file.rdbuf();
    return mount_table_has(text.str(), camera_path(record->status.mount_path)) ? 0 : -1;
}

int device_db_cleanup(StorageRecord *record, unsigned clean_size)
{
    // Integer division rounds down: 4096 is passed as 4, and anything below 1024 as 0.
    evtdb_client_cleanup(record->id, clean_size / 1024);
    return 0;
}

int other_init(StorageRecord *, int) { return -1; }
int other_cleanup(StorageRecord *) { return -1; }
void other_release(StorageRecord *) {}
int other_is_mounted(StorageRecord *) { return -1; }
int other_db_cleanup(StorageRecord *, unsigned) { return -1; }

const media_storage_ops kLocalOps = {
    .init = device_init,
    .cleanup = device_cleanup,
    .release = device_release,
    .is_mounted = device_is_mounted,
    .db_cleanup = device_db_cleanup,
};

const media_storage_ops kOtherOps = {
    .init = other_init,
    .cleanup = other_cleanup,
    .release = other_release,
    .is_mounted = other_is_mounted,
    .db_cleanup = other_db_cleanup,
};

} // namespace

// Never returns null, so an operation can be called without checking the kind first.
const media_storage_ops *media_storage_ops_of(int kind)
{
    return storage_kind_is_local(kind) ? &kLocalOps : &kOtherOps;
}

bool mount_table_has(const std::string &mounts, const std::string &mount_point)
{
    std::string wanted = without_trailing_slash(mount_point);
    std::istringstream lines(mounts);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string device, point;
        // The line is split before unescaping, as a decoded blank would otherwise cut the mount
        // point short. The whole path must match: "/mnt/sd/" equals "/mnt/sd", but "/mnt/sd2" does
        // not.
        if (fields >> device >> point && without_trailing_slash(unescape_field(point)) == wanted)
            return true;
    }
    return false;
}
