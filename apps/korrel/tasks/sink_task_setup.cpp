/*
 * Prepares a sink task in three steps that build on each other: filling copies the request and
 * finds the storage, planning builds the patterns and times from that copy, and naming turns the
 * patterns into the paths of one file. All three work on the same SinkTask, so planning needs the
 * storage and ids that filling left there, and naming needs the patterns that planning left.
 * Filling and planning run ahead of the first file, while naming can run again for a later one
 * with another time or counter. A stream task takes part with an empty path pattern, which makes
 * naming do nothing.
 */
#include "sink_task_setup.h"

#include "file_naming.h"
#include "korrel_log.h"
#include "mediad_config.h"

#include "cfg.h"

#include <cstdio>
#include <strings.h>

namespace {

// The file_length given to event and action tasks. Their stop time does not come from it but from
// post_event_time.
constexpr int kEventFileLength = 9999;

// The macro below takes the size with sizeof, so the field must be a char array; a pointer would
// give the size of the pointer.
void set_token(char *field, std::size_t size, const char *text) { str_format_set_field(field, size, text); }
#define SET_TOKEN(vars, field, text) set_token((vars).field, sizeof (vars).field, text)

// The profile name is read from the configuration under the profile's number: profile 1 gives the
// key StreamProfile.S1.Name. A profile without that key gets an empty name token.
void fill_device_tokens(StrFormatVars &vars, int stream_profile)
{
    DeviceInfo device = media_server_device_info();
    SET_TOKEN(vars, host_name, device.host_name);
    SET_TOKEN(vars, mac_address, device.mac_address);
    SET_TOKEN(vars, ip_address, device.ip_address);
    SET_TOKEN(vars, model, device.model);
    char key[64];
    char name[32] = ""; // param_get leaves the buffer alone for a missing key
    std::snprintf(key, sizeof key, "StreamProfile.S%d.Name", stream_profile);
    param_get(key, name, sizeof name);
    SET_TOKEN(vars, profile_name, name);
}

void set_id_token(StrFormatVars &vars, int id)
{
    // Sixteen bytes hold any 32-bit id: at most ten digits, a minus sign and the closing NUL.
    char text[16];
    std::snprintf(text, sizeof text, "%d", id);
    SET_TOKEN(vars, id, text);
}

bool is_jpeg(const char *format) { return strcasecmp(format, "jpeg") == 0 || strcasecmp(format, "jpg") == 0; }

// N comes from the array itself, so passing a pointer does not compile. Text longer than N - 1
// characters is cut there, and the result ends with a NUL either way.
template <std::size_t N> void copy_text(char (&out)[N], const std::string &text)
{
    std::snprintf(out, N, "%s", text.c_str());
}

FileJob job_of(int type)
{
    switch (type) {
    case kSinkTaskEvent: return FileJob::Event;
    case kSinkTaskAction: return FileJob::Action;
    case kSinkTaskRecording: return FileJob::Recording;
    default: return FileJob::Stream;
    }
}

// The folder that the task's files must stay in ("" when the task has no files).
std::string allowed_base(const SinkTask &task)
{
    // A storage comes first, also for events: an event whose folder is on the card must stay on
    // the card, not in /tmp.
    if (task.storage)
        return media_storage_get_path(task.storage);
    // An event without a folder comes here, and so does one whose folder is on no known storage. A
    // folder like /var/clips is then measured against /tmp and refused when the file is named.
    if (task.params.type == kSinkTaskEvent)
        return "/tmp";
    return {};
}

// The search and stop times of a task that starts `now`.
void set_times(SinkTask *task, timeval now)
{
    SinkTaskParams &p = task->params;
    switch (p.type) {
    case kSinkTaskEvent:
        p.file_length = kEventFileLength;
        // A trigger second of 0 means that no trigger time was given. The pre-event time is not
        // taken off here, because the stop time on the next line must count from the trigger
        // itself.
        task->search_time = p.trigger_sec != 0 ? timeval{p.trigger_sec, p.trigger_usec} : now;
        task->stop_time = {task->search_time.tv_sec + p.post_event_time, task->search_time.tv_usec};
        break;
    case kSinkTaskAction:
        p.file_length = kEventFileLength;
        task->search_time = now;
        task->stop_time = {now.tv_sec + p.post_event_time, now.tv_usec};
        break;
    case kSinkTaskRecording:
        // The caller clears this flag before it calls here; setting it earlier would lose it.
        p.continue_flag = 1;
        p.file_length = p.max_file_length;
        // A restarted recording keeps the base of its first start.
        if (p.video_start_time == 0)
            p.video_start_time = static_cast<int>(now.tv_sec);
        task->search_time = {p.video_start_time, 0};
        task->stop_time = {0, 0};
        // A length of 0 leaves the stop time at 0, which stands for no cut, and keeps the
        // remainder below from dividing by zero.
        if (p.file_length != 0) {
            time_t s = task->search_time.tv_sec;
            // Moves to the next multiple of the length, counted from the epoch and not from the
            // start. With a length of 60, a start at 130 stops at 130 + 60 - 10 = 180, so the
            // first file is shorter; a start at 120 also stops at 180, a full length.
            task->stop_time.tv_sec = s + p.file_length - s % p.file_length;
        }
        break;
    // A stream's search and stop times stay as they were.
    default: p.file_length = 0; break;
    }
}

} // namespace

int sink_task_fill(SinkTask *task, const SinkTaskParams *params, const char *sink_name)
{
    if (!task || !params)
        return -1;
    // The whole request is copied first, and everything below changes only the copy, so the
    // caller's parameters stay untouched.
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
        // No storage is not an error for an event, since its files can go to /tmp; the check after
        // the switch therefore leaves events out.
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
    // The task is still filled and the call still returns 0, so a caller learns of the missing
    // storage from the status and the result, not from the return value.
    if ((p.type == kSinkTaskAction || p.type == kSinkTaskRecording) && !task->storage) {
        task->result.path_kind = 0;
        task->result.return_index = 0;
        copy_text(task->result.reason, "storage is not exist");
        task->status = kSinkAbort;
    }
    return 0;
}

int sink_task_plan(SinkTask *task, SinkFileInfo *info)
{
    timeval now{};
    gettimeofday(&now, nullptr);
    return sink_task_plan_at(task, info, now);
}

int sink_task_plan_at(SinkTask *task, SinkFileInfo *info, timeval now)
{
    SinkTaskParams &p = task->params;
    // Only the recording branch of set_times sets this again, so a task planned a second time does
    // not carry an old value along.
    p.continue_flag = 0;
    // This is a pointer into the task's own parameters, so the file information must not outlive
    // the task.
    info->sink_name = p.sink_name;
    info->format[0] = '\0';
    // An empty pattern is what sink_task_name_file takes as "this task has no files"; a stream
    // keeps it so.
    task->path_pattern[0] = '\0';
    task->use_temp = 0;
    if (p.type != kSinkTaskStream) {
        copy_text(info->format, p.file_format);
        FilePatterns patterns = file_patterns({.job = job_of(p.type),
                                               .file_format = p.file_format,
                                               .filename_format = p.filename_format,
                                               .folder = p.folder,
                                               .folder_format = p.folder_format,
                                               .path = p.path,
                                               .temp_folder = p.temp_folder,
                                               .eid = p.eid,
                                               .mid = p.mid,
                                               .storage_path = media_storage_get_path(task->storage)});
        copy_text(task->path_pattern, patterns.path);
        copy_text(task->folder_pattern, patterns.folder);
        // The temporary patterns are written only here. Without use_temp they may hold old text
        // and must not be read.
        if (patterns.use_temp) {
            task->use_temp = 1;
            copy_text(task->temp_path_pattern, patterns.temp_path);
            copy_text(task->temp_folder_pattern, patterns.temp_folder);
        }
    } else {
        info->sink_name = "stream";
    }
    set_times(task, now);
    if (p.type != kSinkTaskStream) {
        VLOG(kLogAlways, "current time=%d.%06d, search time=%d.%06d, stop time=%d.%06d\n", static_cast<int>(now.tv_sec),
             static_cast<int>(now.tv_usec), static_cast<int>(task->search_time.tv_sec),
             static_cast<int>(task->search_time.tv_usec), static_cast<int>(task->stop_time.tv_sec),
             static_cast<int>(task->stop_time.tv_usec));
        // Comes after set_times so that only the start moves back: a trigger at T with 5 s before
        // and 7 s after runs from T - 5 to T + 7. The recording's video_start_time is left alone,
        // so a restart does not reach back twice. The times logged above are those before this
        // step.
        task->search_time.tv_sec -= p.pre_event_time;
    }
    // JPEG reads bit 2 alone; other formats, and a stream with no format, read bits 0 and 1.
    task->read_mask = is_jpeg(p.file_format) ? 4 : 3;
    VLOG(kLogAlways, "sink type=%s, format=%s, filter=%x\n", info->sink_name, task->path_pattern, task->read_mask);
    return 0;
}

// Reads file_counter but does not advance it. A caller that wants the next file named apart by the
// counter must raise it first.
int sink_task_name_file(SinkTask *task, time_t seconds)
{
    if (!task->path_pattern[0])
        return 0;
    SinkFileInfo &info = task->file_info;
    FileName name = file_name(task->path_pattern, task->folder_pattern, task->temp_path_pattern, task->use_temp != 0,
                              seconds, task->params.tokens, task->file_counter, media_storage_get_path(task->storage),
                              allowed_base(*task));
    // The paths are stored even when the name is refused, so the result can still tell which file
    // was meant; only the return value says that it must not be opened.
    copy_text(info.path, name.path);
    copy_text(task->result.folder, name.folder);
    info.use_temp = task->use_temp;
    copy_text(info.temp_folder, name.temp_folder);
    if (task->use_temp)
        copy_text(info.temp_path, name.temp_path);
    // The result carries the final path, also while the file is being written under its temporary
    // one.
    copy_text(task->result.file_path, name.path);
    return name.allowed ? 0 : -1;
}
