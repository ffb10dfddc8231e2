/*
 * Publishes stream state as small text files: one per profile, one with the capture sizes and one
 * with the client counts. Text is built in memory first, then put in place by replace_file, so
 * readers see the old or the new content. A profile save compares against the file on disk and
 * requests a notification only after a successful change. Client counts take two steps: an update
 * merely requests a write, and the write itself copies the shared counters under a mutex and then
 * takes a lock file.
 */
#include "stream_files.h"

#include "camera_root.h"
#include "stream_state.h"
#include "stream_status_writer.h"
#include "unique_fd.h"
#include "camera_log.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Both paths go through camera_path before use, while log lines print them as written here.
constexpr const char *kConnectNumFile = "/tmp/RtspConnectNum.txt";
constexpr const char *kConnectNumLock = "/tmp/RtspConNumLCK.lck";
// A lock file counts as left behind once it is more than this many seconds old; at exactly 5 it
// still holds.
constexpr int kStaleLockSeconds = 5;

// The attribute lets the compiler check the arguments against the format. Each call adds at most
// 255 characters, so long output has to be split over several calls.
void append(std::string &text, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void append(std::string &text, const char *fmt, ...)
{
    char item[256];
    va_list args;
    va_start(args, fmt);
    vsnprintf(item, sizeof item, fmt, args);
    va_end(args);
    text += item;
}

std::string profile_path(int number)
{
    char rel[32];
    std::snprintf(rel, sizeof rel, "/tmp/profile%d", number);
    return camera_path(rel);
}

// Writes text to path through a temporary file renamed over it (mode 0644), so that a
// reader never sees a half-written file. 0 or -1.
int replace_file(const std::string &path, const std::string &text)
{
    // The temporary file sits beside its target because rename is atomic only within one file
    // system. Its name is fixed per path, so two writers of the same path must not overlap.
    std::string temporary = path + ".new";
    UniqueFd fd(open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid())
        return -1;
    // The mode given to open is reduced by the umask and ignored for an existing file, so it is
    // set explicitly.
    fchmod(fd.get(), 0644);
    // A short write counts as failure, which leaves the old file in place.
    bool written = write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
    fd.reset();
    if (!written || rename(temporary.c_str(), path.c_str()) != 0) {
        unlink(temporary.c_str());
        return -1;
    }
    return 0;
}

} // namespace

// The output must be deterministic, since save_profile_file compares it with the stored text to
// detect a change. The rate mode selects which rate fields appear: RATE_CBR writes the bit rate,
// RATE_VBR a quality and a maximum, RATE_VBRM a quality range and a maximum.
std::string stream_profile_file_text(const StreamProfile &p)
{
    const StreamTrack &v = p.video;
    std::string text;
    append(text, "<index>%d</index><codec>%s</codec><resolution>%dx%d</resolution><fps>%d</fps><osd>%d</osd>",
           v.source, v.codecName, v.width, v.height, v.fps, v.osd);
    if (v.codecId != CODEC_ID_JPEG)
        append(text, "<bMode>%d</bMode>", v.bMode);
    // One positive offset writes both, so 16 and 0 appear as a pair.
    if (v.offsetx > 0 || v.offsety > 0)
        append(text, "<offsetx>%d</offsetx><offsety>%d</offsety>", v.offsetx, v.offsety);
    append(text, "<IFramePeriod>%f</IFramePeriod>", static_cast<double>(v.IFramePeriod));
    if (v.bMode == RATE_VBR)
        append(text, "<quality>%s</quality><MaxBitRate>%d</MaxBitRate>", v.quality, v.MaxBitRate);
    if (v.bMode == RATE_VBRM)
        append(text, "<MaxQuality>%d</MaxQuality><MinQuality>%d</MinQuality><MaxBitRate>%d</MaxBitRate>",
               v.MaxQuality, v.MinQuality, v.MaxBitRate);
    if (v.bMode == RATE_CBR)
        append(text, "<bitrate>%d</bitrate>", v.bitrate);
    if (v.gop > 0)
        append(text, "<gop>%d</gop>", v.gop);
    append(text, "<profile>%d</profile>", v.profile);
    if (p.audioOn == 1)
        append(text, "<asource>%d</asource><acodec>%s</acodec>", p.audio.source, p.audio.codecName);
    // The reader returns at most kProfileFileMax bytes, so longer text would never compare equal
    // and each save would look like a change.
    if (text.size() > kProfileFileMax)
        text.resize(kProfileFileMax);
    return text;
}

// buf must hold kProfileFileMax + 1 bytes, the last for the terminator. Returns the byte count, or
// -1 with buf untouched when the file cannot be opened.
int stream_config_read_profile_file(int number, char *buf)
{
    std::string path = profile_path(number);
    UniqueFd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        VLOG_RAW(kLogAlways, "stream_config_read_profile_file : open file(%s) error!!\n", path.c_str());
        return -1;
    }
    int total = 0;
    // read may deliver less than asked, so it is repeated until the end of the file or a full
    // buffer.
    while (total < kProfileFileMax) {
        ssize_t got = read(fd.get(), buf + total, kProfileFileMax - total);
        if (got <= 0)
            break;
        total += static_cast<int>(got);
    }
    buf[total] = '\0';
    return total;
}

int save_profile_file(int number, const StreamProfile *profile)
{
    std::string text = stream_profile_file_text(*profile);
    char old[kProfileFileMax + 1] = "";
    // A file that cannot be opened is treated as empty, so the first save goes on to write it.
    if (stream_config_read_profile_file(number, old) < 0)
        old[0] = '\0';
    if (text == old) {
        VLOG_RAW(1, " stream_config save_profile_file Profile%d not change\n", number);
        return static_cast<int>(text.size());
    }
    std::string path = profile_path(number);
    if (replace_file(path, text) != 0) {
        VLOG_RAW(kLogAlways, "Open file fail!! (%s) \n", path.c_str());
        return static_cast<int>(text.size());
    }
    // Requested after the rename, so the new content is already in place; unchanged and failed
    // saves return earlier.
    stream_status_request_notify();
    return static_cast<int>(text.size());
}

std::string stream_capture_info_text(const StreamInfo &info)
{
    // The count is clamped at both ends before it bounds the loop and is printed, so the number
    // and the entries agree.
    int count = info.profileCount2 < 0 ? 0 : info.profileCount2;
    if (count > kStreamConfiguredProfileMax)
        count = kStreamConfiguredProfileMax;
    std::string text;
    append(text, "<num>%d</num>", count);
    for (int i = 0; i < count; ++i) {
        const StreamTrack &v = info.profiles[i].video;
        // The tag carries the source number, not the loop index: source 2 at 1280x720 gives
        // <s2>1280x720</s2>.
        append(text, "<s%d>%dx%d</s%d>", v.source, v.width, v.height, v.source);
    }
    if (text.size() > 255)
        text.resize(255);
    return text;
}

void Stream_SetCaptureInfo(const StreamInfo *info)
{
    if (replace_file(camera_path("/tmp/capture.cfg"), stream_capture_info_text(*info)) != 0)
        VLOG(kLogAlways, "open %s failed.(%s)\n", "/tmp/capture.cfg", std::strerror(errno));
}

// Counts of 2, 1 and otherwise zeros give a first line starting "2,1,0," with a comma after the
// last count too, then a line with the total, 3.
std::string stream_connect_num_text(const int (&counts)[kStreamProfileMax])
{
    std::string text;
    int total = 0;
    for (int count : counts) {
        append(text, "%d,", count);
        total += count;
    }
    append(text, "\n%d\n", total);
    return text;
}

int stream_write_connect_num(const int (&counts)[kStreamProfileMax])
{
    std::string lock = camera_path(kConnectNumLock);
    // O_EXCL makes creating the file the act of taking the lock: open fails with EEXIST while
    // another writer holds it.
    UniqueFd fd(open(lock.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644));
    if (!fd.valid() && errno == EEXIST) {
        struct stat st{};
        if (stat(lock.c_str(), &st) == 0 && time(nullptr) - st.st_mtime > kStaleLockSeconds) {
            unlink(lock.c_str());
            // The retry is exclusive as well, so if another writer recreates the file first, this
            // call does not get the lock.
            fd.reset(open(lock.c_str(), O_CREAT | O_EXCL | O_RDWR | O_CLOEXEC, 0644));
        }
    }
    if (!fd.valid()) {
        // errno is saved before logging can change it, since it also decides the return value.
        int error = errno;
        // A lock of another writer only delays the write (the status writer tries again):
        // worth a line at a debug level, not at every retry.
        VLOG(error == EEXIST ? 1 : kLogAlways, "open %s ERROR!(%s)\n", kConnectNumLock, std::strerror(error));
        return error == EEXIST ? kConnectNumLocked : -1;
    }
    int result = 0;
    if (replace_file(camera_path(kConnectNumFile), stream_connect_num_text(counts)) != 0) {
        VLOG(kLogAlways, "open %s failed.(%s)\n", kConnectNumFile, std::strerror(errno));
        result = -1;
    }
    fd.reset();
    // Removing the file is what releases the lock; closing the descriptor alone would block later
    // writers until the file is stale.
    if (unlink(lock.c_str()) != 0)
        VLOG(kLogAlways, "unlink %s failed.(%s)\n", kConnectNumLock, std::strerror(errno));
    return result;
}

int Stream_WriteRtspConnectionFile()
{
    // Threads of this process wait here instead of colliding on the lock file.
    static std::mutex writer;
    std::lock_guard<std::mutex> lock(writer);
    int counts[kStreamProfileMax];
    // The copy makes the printed counts and their total come from the same values even if clients
    // connect meanwhile.
    for (int i = 0; i < kStreamProfileMax; ++i)
        counts[i] = g_profileClientCount[i];
    return stream_write_connect_num(counts);
}

int Stream_UpdateRtspConnectionFile()
{
    // Nothing is written here, so the 0 means requested, not stored.
    stream_status_request_counts();
    return 0;
}
