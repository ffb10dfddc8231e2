/*
 * Reads the profile file and tells through inotify when it has changed. The watch is set up once,
 * and pending events are then consumed either to detect a change or to discard what the next read
 * will cover. A source without a valid inotify descriptor still reads the file but is not told of
 * changes.
 */
#include "svc_profile_file.h"

#include "korrel_log.h"
#include "svc_protocol.h"
#include "svc_source.h"

#include "camera_root.h"

#include <fstream>
#include <sys/inotify.h>
#include <unistd.h>

std::string svc_profile_path(int index) { return camera_path("/tmp/profile" + std::to_string(index)); }

// A missing file and an empty one both give empty text; only `opened` tells them apart.
std::string svc_read_profile_file(int index, bool *opened)
{
    std::ifstream file(svc_profile_path(index), std::ios::binary);
    *opened = static_cast<bool>(file);
    if (!file)
        return {};
    std::string text(1024, '\0');
    file.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<std::size_t>(file.gcount()));
    return text;
}

void svc_watch_profile(SvcSource *s)
{
    std::string path = svc_profile_path(s->profile->index);
    std::string folder = path.substr(0, path.rfind('/'));
    // A path ending in "/tmp/profile2" gives a folder ending in "/tmp" and the name "profile2",
    // the form in which events carry it.
    s->profile_name = path.substr(path.rfind('/') + 1);
    s->inotify.reset(inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    // tavrind replaces the file by renaming a new one over it: watch the folder for a
    // file of that name being created, written or moved in. The folder, not the file:
    // the file may not exist yet.
    s->watch = s->inotify.valid() ? inotify_add_watch(s->inotify.get(), folder.c_str(),
                                                      IN_CREATE | IN_CLOSE_WRITE | IN_MODIFY | IN_MOVED_TO)
                                  : -1;
    if (s->watch < 0) {
        MEDIA_LOG("error add watch %s --------------FIXME!!------------------", path.c_str());
        s->inotify.reset();
    }
}

// Needs a valid descriptor. It reads until nothing is pending, which ends only because the
// descriptor is non-blocking; leftover events would announce the same change again.
bool svc_profile_changed(SvcSource *s)
{
    alignas(inotify_event) char buf[4096];
    bool changed = false;
    for (;;) {
        ssize_t n = read(s->inotify.get(), buf, sizeof buf);
        if (n <= 0)
            break;
        for (char *at = buf; at < buf + n;) {
            auto *event = reinterpret_cast<inotify_event *>(at);
            // The folder holds other files too, so events with another name or none are passed
            // over.
            if (event->len && s->profile_name == event->name)
                changed = true;
            // Events vary in size: len covers the name and its padding.
            at += sizeof(inotify_event) + event->len;
        }
    }
    return changed;
}

std::string svc_current_profile_text(SvcSource *s)
{
    // Dropping must come before reading. A write between the two leaves its event pending and
    // costs one extra reload; the other order could lose a change.
    if (s->inotify.valid())
        svc_profile_changed(s);
    bool opened = false;
    std::string text = svc_profile_text(svc_read_profile_file(s->profile->index, &opened));
    if (text.empty()) {
        // Logs once per absence, not at each retry; a successful read arms the message again.
        if (!s->file_missing_logged)
            MEDIA_LOG("#Error: The file could not be open. Filename: %s (waiting for it)",
                      svc_profile_path(s->profile->index).c_str());
        s->file_missing_logged = true;
    } else {
        s->file_missing_logged = false;
    }
    return text;
}
