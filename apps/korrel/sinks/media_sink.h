// Sinks: the back ends of sink tasks. Each sink type is a table of operations kept in a
// registry by name ("ffmpeg" for clips, "jpeg_snap" for snapshots); a task reaches its
// sink through the generic calls below. The file helpers create folders, move and remove
// files directly on the file system (paths come from requests and never meet a shell),
// and note every file and folder they create in the task's list.
#pragma once

#include "sink_file.h"

#include <cstdint>
#include <string>
#include <sys/time.h>

struct SinkHandle;

struct media_sink_ops {
    const char *name;
    int (*init)(SinkHandle *handle, const StreamProfileInfo *profile, long argument);
    int (*open)(SinkHandle *handle, SinkFileInfo *info);
    int (*close)(SinkHandle *handle);
    int (*write_video)(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t timestamp,
                       const timeval *time, int key);
    int (*write_audio)(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t timestamp,
                       const timeval *time);
    void (*release)(SinkHandle *handle);
    int (*cancel)(SinkHandle *handle);
    int (*make_folder)(SinkHandle *handle, const char *path);
    int (*commit)(SinkHandle *handle, const char *written, const char *final_path, const char *temp_folder);
    int (*remove)(SinkHandle *handle, const char *path);
};

struct SinkHandle {
    void *state; // the sink type's own
    const media_sink_ops *ops;
    long argument;
    SinkFileInfo info; // the current file
    int units_per_second;
    int units_per_frame;
    SinkCreated *created; // the task's list of created files and folders (may be null)
};

void media_sink_register(const media_sink_ops *ops);
const media_sink_ops *media_sink_find(const char *name);

// A new handle of the named sink type, initialised; nullptr for an unknown name or a
// failed init.
SinkHandle *media_sink_initialize(const char *name, const StreamProfileInfo *profile, long argument);
int media_sink_open(SinkHandle *handle, const SinkFileInfo *info);
// Closes the file; with use-temp the written file is then committed into place.
int media_sink_close(SinkHandle *handle);
int media_sink_cancel(SinkHandle *handle);
int media_sink_write_video(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t timestamp,
                           const timeval *time, int key);
int media_sink_write_audio(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t timestamp,
                           const timeval *time);
void media_sink_release(SinkHandle *handle);
SinkFileInfo *media_sink_get_file_info(SinkHandle *handle);

// File helpers on camera paths. 0 on success.
// Removes the file or folder at path with everything below it.
int media_sink_rm(SinkHandle *handle, const char *path);
// Creates the folder and its missing parents (each new one noted in the task's list).
int media_sink_mkdir(SinkHandle *handle, const char *path);
// Moves a finished file into place durably (the file synced before the rename, the folder
// after it); when that fails, into the fallback folder. The first move's result.
int media_sink_move(SinkHandle *handle, const char *from, const char *to, const char *fallback_folder);

// Notes a file the task created.
void media_sink_note_file(SinkHandle *handle, const std::string &path);
// Syncs a written file and its folder to the storage. 0, or -1 when either fails.
int media_sink_sync_file(const char *camera_file);
// The folder part of a path ("" without a "/").
std::string media_sink_dirname(const char *path);

// Removes the files a task created that still exist, then its folders that are empty.
void media_sink_remove_created(SinkCreated &created);
// Removes the folders a task created that are empty (a recording that ends with no file
// keeps its earlier files and the folders that hold them).
void media_sink_remove_empty_folders(SinkCreated &created);

// The two sink types.
void media_sink_ffmpeg_register();
void media_sink_jpeg_snap_register();
