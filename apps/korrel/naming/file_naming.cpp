/*
 * Names files in two steps: file_patterns turns a job's items into patterns once, and file_name
 * expands such patterns for each file with its time, tokens and counter. The patterns may hold
 * doubled slashes; they are collapsed only for the place check and when finished_file_info looks
 * at the closed file. The functions share no changing state, and only finished_file_info touches
 * the file system. Callers must test the allowed flag before opening a file, because the paths are
 * filled in even when refused.
 */
#include "file_naming.h"

#include "korrel_log.h"
#include "media_storage_manager.h"
#include "message_items.h"

#include "camera_root.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <strings.h>
#include <sys/stat.h>

namespace {

// These sizes count the terminating zero, so 256 leaves room for 255 characters.
constexpr std::size_t kPathPatternMax = 256;
constexpr std::size_t kFolderPatternMax = 128;
constexpr std::size_t kFilePathMax = 512;
constexpr std::size_t kFolderMax = 128;

// snprintf returns the length the full text would have had, not what it wrote, hence the cap. With
// size 128 and a 200-character text it returns 200 and the string is cut to 127. A negative return
// gives an empty string.
template <typename... Args> std::string formatted(std::size_t size, const char *format, Args... args)
{
    std::string out(size, '\0');
    int n = std::snprintf(out.data(), size, format, args...);
    out.resize(n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), size - 1));
    return out;
}

std::string cut(const std::string &text, std::size_t size) { return text.substr(0, size - 1); }

// The buffer starts filled with zeros, and the string is trimmed to the first zero after the
// expansion.
std::string expanded(const char *pattern, time_t seconds, const StrFormatVars &tokens, std::size_t size)
{
    std::string out(size, '\0');
    str_format(pattern, seconds, &tokens, out.data(), static_cast<int>(size));
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Both sides are tidied first, so "//mnt/sd0/ev/a.mp4" counts as under "/mnt/sd0". Parent steps
// need their own test because "/mnt/sd0/../etc/x.mp4" begins with the base as text. An empty base
// refuses every path.
bool stays_in(const std::string &base, const std::string &path)
{
    std::string tidied = tidy_path(path.c_str());
    return !base.empty() && !path_has_parent_step(tidied.c_str()) && path_within(tidied, tidy_path(base.c_str()));
}

} // namespace

// A null format matches no entry and gives "", like an unknown one.
const char *file_extension(const char *format)
{
    static const struct {
        const char *format;
        const char *extension;
    } table[] = {
        {"mp4", ".mp4"}, {"3gp", ".3gp"},   {"avi", ".avi"}, {"jpg", ".jpg"},
        {"jpeg", ".jpg"}, {"raw", ".h264"}, {"h264", ".h264"}, {"ts", ".ts"},
    };
    for (const auto &entry : table) {
        if (format && strcasecmp(format, entry.format) == 0)
            return entry.extension;
    }
    return "";
}

// A single slash at the end stays: "//a///" becomes "/a/". The path must not be null.
std::string tidy_path(const char *path)
{
    std::string out;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' && !out.empty() && out.back() == '/')
            continue;
        out += *p;
    }
    return out;
}

FilePatterns file_patterns(const FileNamingItems &in)
{
    FilePatterns out;
    const char *extension = file_extension(in.file_format);
    const char *storage = in.storage_path.c_str();
    switch (in.job) {
    // A given folder gets a slash on both sides, so "/mnt/sd0/ev" becomes "//mnt/sd0/ev/". Without
    // one, event 5 of medium 2 goes to "/tmp/e5_m2".
    case FileJob::Event:
        out.folder = in.folder[0] ? formatted(kFolderPatternMax, "/%s/", in.folder)
                                  : formatted(kFolderPatternMax, "/tmp/e%d_m%d", in.eid, in.mid);
        out.path = formatted(kPathPatternMax, "%s/%s%s", out.folder.c_str(), in.filename_format, extension);
        if (in.temp_folder[0]) {
            out.use_temp = true;
            // The doubled percent sign leaves "%N" in the pattern, to be filled in later by
            // str_format.
            out.temp_folder = formatted(kFolderPatternMax, "%s/recording/E%%N", in.temp_folder);
            out.temp_path =
                formatted(kPathPatternMax, "%s/%s%s", out.temp_folder.c_str(), in.filename_format, extension);
        }
        break;
    case FileJob::Action:
        out.folder = formatted(kFolderPatternMax, "%s/%s", storage, in.path);
        out.path = formatted(kPathPatternMax, "/%s/%s%s", out.folder.c_str(), in.filename_format, extension);
        break;
    case FileJob::Recording:
        // The folder pattern leaves out the storage, while the path below includes it. The path
        // also takes the uncut folder format, so the 127-character limit affects this field alone.
        out.folder = cut(in.folder_format, kFolderPatternMax);
        out.path = formatted(kPathPatternMax, "%s/%s/%s%s", storage, in.folder_format, in.filename_format, extension);
        if (in.temp_folder[0]) {
            out.use_temp = true;
            out.temp_folder = formatted(kFolderPatternMax, "%s/recording/R%%N", in.temp_folder);
            // Unlike an event's, a recording's temporary path is put under the storage, but
            // temp_folder itself stays without that prefix.
            out.temp_path = formatted(kPathPatternMax, "%s/%s/%s%s", storage, out.temp_folder.c_str(),
                                      in.filename_format, extension);
        }
        break;
    case FileJob::Stream: break;
    }
    return out;
}

// The tokens are taken by value, so writing the counter changes this copy only. The largest 32-bit
// counter has 10 digits and fits the 16-byte text.
FileName file_name(const char *path_pattern, const char *folder_pattern, const char *temp_path_pattern, bool use_temp,
                   time_t seconds, StrFormatVars tokens, uint32_t counter, const std::string &storage_path,
                   const std::string &allowed_base)
{
    char counter_text[16];
    std::snprintf(counter_text, sizeof counter_text, "%u", counter);
    str_format_set_field(tokens.counter, sizeof tokens.counter, counter_text);
    FileName out;
    out.path = expanded(path_pattern, seconds, tokens, kFilePathMax);
    out.folder = expanded(folder_pattern, seconds, tokens, kFolderMax);
    out.temp_folder = formatted(kFolderMax, "%s/.temp", storage_path.c_str());
    if (use_temp)
        out.temp_path = expanded(temp_path_pattern, seconds, tokens, kFilePathMax);
    // The temporary path is tested only when it is used. One path outside the base refuses the
    // file as a whole.
    out.allowed = stays_in(allowed_base, out.path) && (!use_temp || stays_in(allowed_base, out.temp_path));
    if (!out.allowed)
        MEDIA_LOG("file path %s leaves its folder %s", out.path.c_str(), allowed_base.c_str());
    return out;
}

int finished_file_info(const char *path, const char *mount_path, char *relative, std::size_t relative_size,
                       int64_t *size, char *base_name, std::size_t base_size)
{
    if (!path || !*path)
        return 1;
    std::string tidied = tidy_path(path);
    std::string mount = mount_path ? mount_path : "";
    std::string rel = tidied;
    // With mount "/mnt/sd0", "/mnt/sd0/ev/a.mp4" leaves "/ev/a.mp4" and the first slash is erased.
    // With "/mnt/sd0/" the slash is already gone with the mount.
    if (!mount.empty() && path_within(tidied, mount)) {
        rel = tidied.substr(mount.size());
        if (mount.back() != '/' && !rel.empty() && rel.front() == '/')
            rel.erase(0, 1);
    }
    if (relative)
        std::snprintf(relative, relative_size, "%s", rel.c_str());
    // Without a slash rfind gives npos, and npos + 1 wraps to 0, so the whole path is the base
    // name.
    if (base_name)
        std::snprintf(base_name, base_size, "%s", tidied.substr(tidied.rfind('/') + 1).c_str());
    struct stat st{};
    int64_t bytes = 0;
    // Only the lookup goes through camera_path; the names returned keep the unmapped path. A file
    // that cannot be measured reports size 0, and the function still returns 0.
    if (stat(camera_path(tidied).c_str(), &st) == 0)
        bytes = static_cast<int64_t>(st.st_size);
    else
        VLOG(1, "can't stat file\n");
    if (size)
        *size = bytes;
    return 0;
}
