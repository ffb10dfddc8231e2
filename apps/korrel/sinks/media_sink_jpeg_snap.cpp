// The "jpeg_snap" sink: one JPEG file per picture. The sink task manager closes and
// reopens the sink for every picture with the name formatted for its time; a write
// replaces the file's content, so two pictures of the same name leave the later one.
#include "korrel_log.h"
#include "media_sink.h"

#include "camera_root.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

namespace {

struct JpegSnapState {
    char path[512]; // the open file's path; empty: not open
};

JpegSnapState *state_of(SinkHandle *handle) { return static_cast<JpegSnapState *>(handle->state); }

int snap_init(SinkHandle *handle, const StreamProfileInfo *, long)
{
    handle->state = new JpegSnapState{};
    return 0;
}

int snap_open(SinkHandle *handle, SinkFileInfo *info)
{
    JpegSnapState *s = state_of(handle);
    if (s->path[0]) {
        VLOG(kLogAlways, "fail to reopen '%s' handle if don't close the handle\n", handle->ops->name);
        return -1;
    }
    std::snprintf(s->path, sizeof s->path, "%s", info->path);
    VLOG(kLogAlways, "successfully\n");
    return 0;
}

int snap_write(SinkHandle *handle, const uint8_t *data, uint32_t length, uint32_t, const timeval *, int)
{
    JpegSnapState *s = state_of(handle);
    VLOG(kLogAlways, "write to %s\n", s->path);
    std::string file = camera_path(s->path);
    FILE *out = std::fopen(file.c_str(), "w+");
    if (!out) {
        std::fprintf(stderr, "Could not open '%s'\n", s->path);
        return -1;
    }
    media_sink_note_file(handle, file);
    bool whole = std::fwrite(data, 1, length, out) == length;
    if (std::fclose(out) != 0)
        whole = false;
    if (!whole) {
        std::fprintf(stderr, "Error while writing jpeg_snap to %s\n", s->path);
        return -1;
    }
    return 0;
}

int snap_write_audio(SinkHandle *, const uint8_t *, uint32_t, uint32_t, const timeval *) { return 0; }

int snap_close(SinkHandle *handle)
{
    JpegSnapState *s = state_of(handle);
    if (!s->path[0]) {
        VLOG(kLogAlways, "fail to close '%s' handle if didn't open the handle\n", handle->ops->name);
        return -1;
    }
    media_sink_sync_file(camera_path(s->path).c_str());
    s->path[0] = '\0';
    return 0;
}

// Removes the open file. (Only this task's own file: files of other tasks whose names
// begin with the same text stay; the task's earlier pictures are removed from its list.)
int snap_cancel(SinkHandle *handle)
{
    JpegSnapState *s = state_of(handle);
    if (!s->path[0]) {
        VLOG(kLogAlways, "fail to cancel '%s' handle if didn't open the handle\n", handle->ops->name);
        return -1;
    }
    std::error_code error;
    std::filesystem::remove(camera_path(s->path), error);
    VLOG(kLogAlways, "rm -f %s\n", s->path);
    s->path[0] = '\0';
    return error ? 1 : 0;
}

void snap_release(SinkHandle *handle)
{
    delete state_of(handle);
    handle->state = nullptr;
}

int snap_commit(SinkHandle *handle, const char *written, const char *final_path, const char *temp_folder)
{
    return media_sink_move(handle, written, final_path, temp_folder);
}

const media_sink_ops kJpegSnapSink = {
    .name = "jpeg_snap",
    .init = snap_init,
    .open = snap_open,
    .close = snap_close,
    .write_video = snap_write,
    .write_audio = snap_write_audio,
    .release = snap_release,
    .cancel = snap_cancel,
    .make_folder = media_sink_mkdir,
    .commit = snap_commit,
    .remove = media_sink_rm,
};

} // namespace

void media_sink_jpeg_snap_register() { media_sink_register(&kJpegSnapSink); }
