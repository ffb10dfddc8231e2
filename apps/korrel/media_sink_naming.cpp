/*
 * Turns a task's parameters into file names and a time window, and describes finished files for
 * reports. Creating a task copies its parameters and picks its storage; starting it builds path
 * patterns along with the search and stop times. Each new file then expands those patterns with
 * its own time and counter. The expanded path must stay inside the task's folder, or the name is
 * refused and the caller must not open it.
 */
#include "media_sink_naming.h"

#include "korrel_log.h"
#include "mediad_config.h"
#include "message_items.h"

#include "camera_root.h"
#include "cfg.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <strings.h>
#include <sys/stat.h>

namespace {

// Given to clips in place of a real length. They are never cut by length, so it serves only as the
// number of seconds that an extend operation adds from now.
constexpr int kEventFileLength = 9999;

void set_token(char *field, std::size_t size, const char *text) { str_format_set_field(field, size, text); }
#define SET_TOKEN(vars, field, text) set_token((vars).field, sizeof (vars).field, text)

void fill_device_tokens(StrFormatVars &vars, int stream_profile)
{
    DeviceInfo device = media_server_device_info();
    SET_TOKEN(vars, host_name, device.host_name);
    SET_TOKEN(vars, mac_address, device.mac_address);
    SET_TOKEN(vars, ip_address, device.ip_address);
    SET_TOKEN(vars, model, device.model);
    char key[64];
    char name[32] = ""; // param_get leaves the buffer alone for a missing key
    // Stream profile 2 reads "StreamProfile.S2.Name"; without that key the profile name stays
    // empty.
    std::snprintf(key, sizeof key, "StreamProfile.S%d.Name", stream_profile);
    param_get(key, name, sizeof name);
    SET_TOKEN(vars, profile_name, name);
}

void set_id_token(StrFormatVars &vars, int id)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d", id);
    SET_TOKEN(vars, id, text);
}

bool is_jpeg(const char *format) { return strcasecmp(format, "jpeg") == 0 || strcasecmp(format, "jpg") == 0; }

} // namespace

// Collapses runs of slashes, which arise because the patterns join parts that may bring slashes of
// their own: "//mnt/sd//a.mp4" becomes "/mnt/sd/a.mp4". Parent steps and a trailing slash are
// kept, and the path must not be null.
std::string media_sink_tidy_path(const char *path)
{
    std::string out;
    for (const char *p = path; *p; ++p) {
        if (*p == '/' && !out.empty() && out.back() == '/')
            continue;
        out += *p;
    }
    return out;
}

namespace {

std::string tidy(const char *path) { return media_sink_tidy_path(path); }

// The folder that the task's files must stay in ("" when the task has no files).
std::string allowed_base(const SinkTask &task)
{
    if (task.storage)
        return media_storage_get_path(task.storage);
    // An event whose folder matches no mount ends up here as well, so a folder outside /tmp is
    // then refused.
    if (task.params.type == kSinkTaskEvent)
        return "/tmp";
    return {};
}

bool stays_in(const std::string &base, const char *path)
{
    std::string tidied = tidy(path);
    // An empty base allows nothing, and a path with a parent step is refused instead of resolved.
    // Both sides are tidied so that doubled slashes don't upset the comparison.
    return !base.empty() && !path_has_parent_step(tidied.c_str()) && path_within(tidied, tidy(base.c_str()));
}

void copy_text(char *out, std::size_t size, const std::string &text) { std::snprintf(out, size, "%s", text.c_str()); }

} // namespace

// An unknown or null format gives an empty string, never null, so the result can go straight into
// a pattern and the file just has no extension.
const char *media_sink_get_file_extension(const char *format)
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

// Used for new tasks and for updating waiting ones, so it replaces all parameters but leaves the
// status alone unless the storage is missing. Just a null task or null parameters give -1.
int media_sink_manager_task_create(SinkTask *task, const SinkTaskParams *params, const char *sink_name)
{
    if (!task || !params)
        return -1;
    task->params = *params;
    SinkTaskParams &p = task->params;
    std::snprintf(p.sink_name, sizeof p.sink_name, "%s", sink_name ? sink_name : "");
    fill_device_tokens(p.tokens, p.stream_profile);
    SET_TOKEN(p.tokens, name, p.name);
    SET_TOKEN(p.tokens, trigger, p.trigger_type);
    switch (p.type) {
    case kSinkTaskEvent:
        VLOG(kLogAlways, "create event sink task (type=%d, eid=%d, mid=%d, sink_name=%s, file_format=%s)\n", p.type,
             p.eid, p.mid, p.sink_name, p.file_format);
        set_id_token(p.tokens, p.eid);
        // No storage is acceptable for an event, which can write under /tmp; actions and
        // recordings are aborted below without one.
        task->storage = p.folder[0] ? media_storage_get_by_mount(p.folder) : nullptr;
        break;
    case kSinkTaskAction:
        VLOG(kLogAlways,
             "create action sink task (type=%d, eid=%d, mid=%d, aid=%d, storage=%d, sink_name=%s, file_format=%s)\n",
             p.type, p.eid, p.mid, p.aid, p.storage_id, p.sink_name, p.file_format);
        set_id_token(p.tokens, p.aid);
        task->storage = media_storage_get_by_id(p.storage_id, true);
        break;
    case kSinkTaskRecording:
        VLOG(kLogAlways, "create rec sink task (type=%d, rid=%d, sink_name=%s, storage_id=%d, file_format=%s)\n",
             p.type, p.rid, p.sink_name, p.storage_id, p.file_format);
        set_id_token(p.tokens, p.rid);
        task->storage = media_storage_get_by_id(p.storage_id, true);
        break;
    default:
        VLOG(kLogAlways, "create stream sink task (type=%d, fd=%d)\n", p.type, p.fd);
        break;
    }
    if ((p.type == kSinkTaskAction || p.type == kSinkTaskRecording) && !task->storage) {
        task->result.path_kind = 0;
        task->result.return_index = 0;
        copy_text(task->result.reason, sizeof task->result.reason, "storage is not exist");
        // The next pass ends the task and reports this result, which is why the function itself
        // still returns 0.
        task->status = kSinkAbort;
    }
    return 0;
}

// Reads the clock once, so the search and stop times are derived from the same instant.
int media_sink_manager_task_set_filename(SinkTask *task, SinkFileInfo *info)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return media_sink_manager_task_set_filename_at(task, info, now);
}

int media_sink_manager_task_set_filename_at(SinkTask *task, SinkFileInfo *info, timeval now)
{
    SinkTaskParams &p = task->params;
    // A postponed task can be started again, so whatever its last run left in these fields is
    // cleared first.
    p.continue_flag = 0;
    task->path_pattern[0] = '\0';
    task->use_temp = 0;
    info->format[0] = '\0';
    info->sink_name = p.sink_name;
    const char *extension = media_sink_get_file_extension(p.file_format);
    std::string storage_path = media_storage_get_path(task->storage);

    switch (p.type) {
    case kSinkTaskEvent:
        copy_text(info->format, sizeof info->format, p.file_format);
        if (p.folder[0])
            std::snprintf(task->folder_pattern, sizeof task->folder_pattern, "/%s/", p.folder);
        else
            std::snprintf(task->folder_pattern, sizeof task->folder_pattern, "/tmp/e%d_m%d", p.eid, p.mid);
        std::snprintf(task->path_pattern, sizeof task->path_pattern, "%s/%s%s", task->folder_pattern,
                      p.filename_format, extension);
        p.file_length = kEventFileLength;
        if (p.temp_folder[0]) {
            task->use_temp = 1;
            // The doubled percent sign leaves a plain %N in the pattern, which str_format handles
            // later: temporary folder "/tmp" gives "/tmp/recording/E%N".
            std::snprintf(task->temp_folder_pattern, sizeof task->temp_folder_pattern, "%s/recording/E%%N",
                          p.temp_folder);
            std::snprintf(task->temp_path_pattern, sizeof task->temp_path_pattern, "%s/%s%s",
                          task->temp_folder_pattern, p.filename_format, extension);
        }
        // An event searches from its trigger time when it has one, so a late start doesn't shift
        // the clip.
        task->search_time = p.trigger_sec != 0 ? timeval{p.trigger_sec, p.trigger_usec} : now;
        task->stop_time = {task->search_time.tv_sec + p.post_event_time, task->search_time.tv_usec};
        break;
    case kSinkTaskAction:
        copy_text(info->format, sizeof info->format, p.file_format);
        std::snprintf(task->folder_pattern, sizeof task->folder_pattern, "%s/%s", storage_path.c_str(), p.path);
        std::snprintf(task->path_pattern, sizeof task->path_pattern, "/%s/%s%s", task->folder_pattern,
                      p.filename_format, extension);
        p.file_length = kEventFileLength;
        task->search_time = now;
        task->stop_time = {now.tv_sec + p.post_event_time, now.tv_usec};
        break;
    case kSinkTaskRecording:
        copy_text(info->format, sizeof info->format, p.file_format);
        copy_text(task->folder_pattern, sizeof task->folder_pattern, p.folder_format);
        std::snprintf(task->path_pattern, sizeof task->path_pattern, "%s/%s/%s%s", storage_path.c_str(),
                      p.folder_format, p.filename_format, extension);
        if (p.temp_folder[0]) {
            task->use_temp = 1;
            std::snprintf(task->temp_folder_pattern, sizeof task->temp_folder_pattern, "%s/recording/R%%N",
                          p.temp_folder);
            std::snprintf(task->temp_path_pattern, sizeof task->temp_path_pattern, "%s/%s/%s%s", storage_path.c_str(),
                          task->temp_folder_pattern, p.filename_format, extension);
        }
        p.continue_flag = 1;
        p.file_length = p.max_file_length;
        // A restarted recording keeps the base of its first start.
        if (p.video_start_time == 0)
            p.video_start_time = static_cast<int>(now.tv_sec);
        task->search_time = {p.video_start_time, 0};
        task->stop_time = {0, 0};
        if (p.file_length != 0) {
            time_t s = task->search_time.tv_sec;
            // The first file ends at the next multiple of the length and can be shorter than the
            // rest: with length 300, a start at 1000 stops at 1200, and so does a start at 900.
            task->stop_time.tv_sec = s + p.file_length - s % p.file_length;
        }
        break;
    default:
        info->sink_name = "stream";
        p.file_length = 0;
        break;
    }
    if (p.type != kSinkTaskStream) {
        VLOG(kLogAlways, "current time=%d.%06d, search time=%d.%06d, stop time=%d.%06d\n", static_cast<int>(now.tv_sec),
             static_cast<int>(now.tv_usec), static_cast<int>(task->search_time.tv_sec),
             static_cast<int>(task->search_time.tv_usec), static_cast<int>(task->stop_time.tv_sec),
             static_cast<int>(task->stop_time.tv_usec));
        // Subtracted after the stop time is set, so the lead-in makes a clip longer without ending
        // it earlier: trigger 1000, pre-event 5 and post-event 10 give 995 to 1010.
        task->search_time.tv_sec -= p.pre_event_time;
    }
    // Passed on when the read pointer is requested, so the format, in upper or lower case, decides
    // which frames the task gets.
    task->read_mask = is_jpeg(p.file_format) ? 4 : 3;
    VLOG(kLogAlways, "sink type=%s, format=%s, filter=%x\n", info->sink_name, task->path_pattern, task->read_mask);
    return 0;
}

int media_sink_manager_update_filename(SinkTask *task, time_t seconds)
{
    // Streams have no pattern; there is nothing to name, which counts as success.
    if (!task->path_pattern[0])
        return 0;
    SinkTaskParams &p = task->params;
    SinkFileInfo &info = task->file_info;
    char counter[16];
    std::snprintf(counter, sizeof counter, "%u", task->file_counter);
    SET_TOKEN(p.tokens, counter, counter);
    str_format(task->path_pattern, seconds, &p.tokens, info.path, sizeof info.path);
    str_format(task->folder_pattern, seconds, &p.tokens, task->result.folder, 128);
    info.use_temp = task->use_temp;
    std::string storage_path = media_storage_get_path(task->storage);
    std::snprintf(info.temp_folder, sizeof info.temp_folder, "%s/.temp", storage_path.c_str());
    if (task->use_temp)
        str_format(task->temp_path_pattern, seconds, &p.tokens, info.temp_path, sizeof info.temp_path);
    // The result holds the final path even when writing goes to a temporary one, because reports
    // and the check for the finished file look there.
    copy_text(task->result.file_path, sizeof task->result.file_path, info.path);

    std::string base = allowed_base(*task);
    // Checked after expansion, since the filled-in tokens can themselves bring slashes or parent
    // steps. With a temporary file both paths have to stay inside.
    bool allowed = stays_in(base, info.path) && (!task->use_temp || stays_in(base, info.temp_path));
    if (!allowed)
        MEDIA_LOG("file path %s leaves its folder %s", info.path, base.c_str());
    return allowed ? 0 : -1;
}

// Returns 1 for a null or empty path and leaves the outputs untouched. Otherwise it returns 0 even
// if the file is missing, with size 0; outputs passed as null are skipped.
int media_sink_manager_file_info(const char *path, const char *mount_path, char *relative, std::size_t relative_size,
                                 int64_t *size, char *base_name, std::size_t base_size)
{
    if (!path || !*path)
        return 1;
    std::string tidied = tidy(path);
    std::string mount = mount_path ? mount_path : "";
    std::string rel = tidied;
    // With mount "/mnt/sd", "/mnt/sd/rec/a.mp4" first leaves "/rec/a.mp4" and then loses its slash
    // to give "rec/a.mp4". A mount that ends in a slash takes it along already, and a path outside
    // the mount is given whole.
    if (!mount.empty() && path_within(tidied, mount)) {
        rel = tidied.substr(mount.size());
        if (mount.back() != '/' && !rel.empty() && rel.front() == '/')
            rel.erase(0, 1);
    }
    if (relative)
        copy_text(relative, relative_size, rel);
    // Without a slash rfind returns npos, and adding 1 wraps to 0, so the whole path is the name.
    if (base_name)
        copy_text(base_name, base_size, tidied.substr(tidied.rfind('/') + 1));
    struct stat st{};
    int64_t bytes = 0;
    if (stat(camera_path(tidied).c_str(), &st) == 0)
        bytes = static_cast<int64_t>(st.st_size);
    else
        VLOG(1, "can't stat file\n");
    if (size)
        *size = bytes;
    return 0;
}
