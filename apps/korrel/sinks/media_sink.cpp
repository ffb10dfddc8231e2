/*
 * Hands recording calls to sinks, which are tables of functions registered under a name. A handle
 * made by media_sink_initialize carries the chosen table and the current file's data through open,
 * writes and close or cancel, until media_sink_release deletes it. With a temp file, open swaps
 * the two paths so that the sink writes to the temp one, and close has the sink commit it to the
 * final one. The file helpers sync what they move and, if the handle has a `created` record, note
 * new files and folders there so that the remove functions can undo them.
 */
#include "media_sink.h"

#include "korrel_log.h"

#include "camera_root.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <list>
#include <strings.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// Built on first use, so sinks may register from static initializers in any order. Only pointers
// are kept, so the tables must outlive their use.
std::list<const media_sink_ops *> &registry()
{
    static std::list<const media_sink_ops *> sinks;
    return sinks;
}

int sync_path(const std::string &path, int flags)
{
    // fsync accepts a read-only descriptor, and on a folder it makes a new or renamed entry last
    // through a power cut.
    int fd = open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return -1;
    int r = fsync(fd);
    close(fd);
    return r;
}

void note_folder(SinkHandle *handle, const std::string &path)
{
    if (handle && handle->created)
        handle->created->folders.push_back(path);
}

// Moves a file (renaming, or copying and removing across file systems), then syncs the
// destination's folder.
int move_file(const std::string &from, const std::string &to)
{
    std::error_code error;
    fs::rename(from, to, error);
    if (error) {
        // Only a move between file systems is worth a copy; other errors leave the source where it
        // is.
        if (error != std::errc::cross_device_link)
            return -1;
        fs::copy_file(from, to, fs::copy_options::overwrite_existing, error);
        // The copy must be on disk before the source goes, or a power cut could lose both.
        if (error || sync_path(to, O_RDONLY) != 0)
            return -1;
        fs::remove(from, error);
    }
    sync_path(media_sink_dirname(to.c_str()), O_RDONLY | O_DIRECTORY);
    return 0;
}

} // namespace

void media_sink_register(const media_sink_ops *ops)
{
    VLOG(kLogAlways, "add new sink '%s'\n", ops->name);
    // The first sink of a name stays; names are compared without regard to case.
    if (!media_sink_find(ops->name))
        registry().push_back(ops);
}

const media_sink_ops *media_sink_find(const char *name)
{
    for (const media_sink_ops *ops : registry()) {
        if (name && strcasecmp(ops->name, name) == 0)
            return ops;
    }
    return nullptr;
}

SinkHandle *media_sink_initialize(const char *name, const StreamProfileInfo *profile, long argument)
{
    const media_sink_ops *ops = media_sink_find(name);
    if (!ops) {
        VLOG(kLogAlways, "can not find sink '%s'\n", name ? name : "");
        return nullptr;
    }
    auto *handle = new SinkHandle{};
    handle->argument = argument;
    handle->ops = ops;
    // A failed init gets no release call, so the sink has to free what it had already set up.
    if (ops->init(handle, profile, argument) != 0) {
        VLOG(kLogAlways, "fail to init %s\n", name);
        delete handle;
        return nullptr;
    }
    return handle;
}

int media_sink_open(SinkHandle *handle, const SinkFileInfo *info)
{
    // Callers may pass the pointer from media_sink_get_file_info, which needs no copy onto itself.
    if (info != &handle->info)
        handle->info = *info;
    SinkFileInfo &copy = handle->info;
    if (copy.use_temp) {
        // Written at the temp path; the final path waits in the temp path field.
        char final_path[sizeof copy.path];
        std::memcpy(final_path, copy.path, sizeof final_path);
        // From here `path` is the temp file and `temp_path` the destination. The swap changes the
        // handle's own data, so a caller reusing it must set both paths again before another open
        // with use_temp.
        std::memcpy(copy.path, copy.temp_path, sizeof copy.path);
        std::memcpy(copy.temp_path, final_path, sizeof copy.temp_path);
        if (handle->ops->make_folder)
            handle->ops->make_folder(handle, media_sink_dirname(copy.path).c_str());
    }
    // The final folder is made now as well, ahead of the commit.
    if (handle->ops->make_folder)
        handle->ops->make_folder(handle, media_sink_dirname(copy.use_temp ? copy.temp_path : copy.path).c_str());
    return handle->ops->open(handle, &copy);
}

int media_sink_close(SinkHandle *handle)
{
    int r = handle->ops->close(handle);
    // Commits only after a successful close, from the temp file to its destination as swapped in
    // open.
    if (r == 0 && handle->info.use_temp && handle->ops->commit)
        handle->ops->commit(handle, handle->info.path, handle->info.temp_path, handle->info.temp_folder);
    return r;
}

// Optional like make_folder, commit and release; init, open, close and the two write functions are
// called unchecked, so a sink must supply them.
int media_sink_cancel(SinkHandle *handle) { return handle->ops->cancel ? handle->ops->cancel(handle) : 0; }

int media_sink_write_video(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t timestamp,
                           const timeval *time, int key)
{
    return handle->ops->write_video(handle, data, length, timestamp, time, key);
}

int media_sink_write_audio(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t timestamp,
                           const timeval *time)
{
    return handle->ops->write_audio(handle, data, length, timestamp, time);
}

void media_sink_release(SinkHandle *handle)
{
    if (!handle)
        return;
    // Runs before the delete because the sink still needs the handle.
    if (handle->ops->release)
        handle->ops->release(handle);
    delete handle;
}

SinkFileInfo *media_sink_get_file_info(SinkHandle *handle) { return &handle->info; }

// "/a/b.mp4" gives "/a"; "b.mp4" and "/b.mp4" both give an empty string, which media_sink_mkdir
// treats as nothing to do.
std::string media_sink_dirname(const char *path)
{
    const char *slash = std::strrchr(path, '/');
    return slash ? std::string(path, static_cast<std::size_t>(slash - path)) : std::string();
}

int media_sink_rm(SinkHandle *, const char *path)
{
    std::error_code error;
    // A path that does not exist is no error here and returns 0.
    fs::remove_all(camera_path(path), error);
    VLOG(2, "rm -rf %s: %s\n", path, error ? error.message().c_str() : "ok");
    return error ? -1 : 0;
}

int media_sink_mkdir(SinkHandle *handle, const char *path)
{
    if (!path || !*path)
        return 0;
    // Walk down from the first missing parent so each new folder can be noted.
    std::vector<fs::path> missing;
    std::error_code error;
    for (fs::path p = fs::path(camera_path(path)).lexically_normal(); !p.empty() && !fs::exists(p, error);
         p = p.parent_path()) {
        missing.push_back(p);
        // The root is its own parent, so the walk would not end without this check.
        if (p == p.parent_path())
            break;
    }
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        // Returns false without an error if the folder has appeared meanwhile; it is then not
        // noted, so clean-up leaves it alone.
        if (fs::create_directory(*it, error))
            note_folder(handle, it->string());
        if (error)
            break;
    }
    VLOG(2, "mkdir -p %s: %s\n", path, error ? error.message().c_str() : "ok");
    return error ? -1 : 0;
}

int media_sink_move(SinkHandle *handle, const char *from, const char *to, const char *fallback_folder)
{
    std::string source = camera_path(from);
    std::error_code missing;
    if (!fs::exists(source, missing))
        return -1; // nothing was written (a snapshot file before its picture)
    // Data first, name second: after a crash the final name should not point at unwritten
    // contents.
    sync_path(source, O_RDONLY);
    media_sink_mkdir(handle, media_sink_dirname(to).c_str());
    int r = move_file(source, camera_path(to));
    VLOG(1, "mv -f %s %s: %s\n", from, to, r == 0 ? "ok" : std::strerror(errno));
    if (r == 0) {
        media_sink_note_file(handle, camera_path(to));
        return 0;
    }
    if (fallback_folder && *fallback_folder) {
        media_sink_mkdir(handle, fallback_folder);
        // Keeps only the file name: "x.mp4" lands directly in the fallback folder.
        std::string fallback = camera_path(fallback_folder) + "/" + fs::path(source).filename().string();
        int moved = move_file(source, fallback);
        VLOG(kLogAlways, "mv -f %s %s: %s\n", from, fallback_folder, moved == 0 ? "ok" : "failed");
        if (moved == 0)
            media_sink_note_file(handle, fallback);
    }
    // Still -1 after a successful fallback, telling the caller that the file is not at `to`.
    return r;
}

void media_sink_note_file(SinkHandle *handle, const std::string &path)
{
    if (!handle || !handle->created)
        return;
    auto &files = handle->created->files;
    // A file moved or noted twice is listed once.
    if (std::find(files.begin(), files.end(), path) == files.end())
        files.push_back(path);
}

int media_sink_sync_file(const char *camera_file)
{
    int r = sync_path(camera_file, O_RDONLY);
    // Runs even if the first sync failed. A path without a folder part yields an empty name here,
    // which cannot be opened, so the result is -1.
    int d = sync_path(media_sink_dirname(camera_file), O_RDONLY | O_DIRECTORY);
    return r == 0 && d == 0 ? 0 : -1;
}

void media_sink_remove_created(SinkCreated &created)
{
    std::error_code error;
    for (const std::string &file : created.files) {
        // Files already gone, or replaced by something other than a regular file, are skipped.
        if (fs::is_regular_file(file, error) && fs::remove(file, error))
            MEDIA_LOG("removed %s", file.c_str());
    }
    created.files.clear();
    // Has to follow the files, since only empty folders are removed.
    media_sink_remove_empty_folders(created);
}

void media_sink_remove_empty_folders(SinkCreated &created)
{
    std::error_code error;
    // Newest folders first, so children go before their parents; only empty ones.
    for (auto it = created.folders.rbegin(); it != created.folders.rend(); ++it) {
        if (fs::is_directory(*it, error) && fs::is_empty(*it, error) && fs::remove(*it, error))
            MEDIA_LOG("removed %s", it->c_str());
    }
    // Folders that were kept are forgotten too, so a second call does nothing.
    created.folders.clear();
}
