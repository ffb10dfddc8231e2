/*
 * Turns action, event, recording and stream requests into sink tasks and reports how they end. A
 * start reads the request's items into a SinkTaskParams, makes sure of a media source for the
 * stream profile, adds the task and then starts it in a separate step. The other operations look
 * up an existing task by Eid and Mid, by Rid or by fd. Replies go to the socket checked at the top
 * of each handler, not to the request's connection. When a task has a result,
 * media_server_event_callback builds the answer from the parameters stored here, so the reply
 * texts and ids must be filled in before the task is added.
 */
#include "media_server_requests.h"

#include "korrel_log.h"
#include "media_server.h"
#include "media_server_sources.h"
#include "file_naming.h"
#include "media_sink_manager.h"
#include "message_items.h"
#include "recorder_session_manager.h"
#include "request_limits.h"
#include "service_message.h"

#include "camera_root.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

constexpr int kMaxSinkTasks = 10;
constexpr unsigned kEventJpegRing = 1024 * 1024;

// Indexed by a result's return_index; the callback turns an index outside 0 to 2 into "Fail".
const char *const kReturnWords[] = {"Fail", "Success", "Pause"};

// Reads the items of one request. It keeps a pointer to the text, so the text must outlive it. The
// integer and has methods share the scratch buffer and overwrite it on each call, while str and
// path write into the caller's array, whose size is taken from its type.
struct Items {
    const char *text;
    char scratch[128];

    int integer(const char *key, int fallback) { return req_get_param_int(text, key, scratch, sizeof scratch, fallback); }
    bool has(const char *key) { return req_get_param(text, key, scratch, sizeof scratch) == 0; }
    // A time in seconds, within 0 to max (a value outside is clamped).
    int seconds(const char *key, int max) { return event_seconds_bounded(key, integer(key, 0), max); }
    // Text values go back out in replies (file names, unique ids): one that could pass
    // for a line or a message head there counts as missing.
    template <std::size_t N> void str(const char *key, char (&out)[N], const char *fallback = "")
    {
        // The fallback serves twice: for an item that is not there and, below, for one whose value
        // is refused.
        req_get_param_str(text, key, out, N, fallback);
        if (refused(key, out))
            std::snprintf(out, N, "%s", fallback);
    }
    // An item that becomes part of a path: one with a ".." step counts as missing.
    template <std::size_t N> bool path(const char *key, char (&out)[N])
    {
        if (req_get_param_path(text, key, out, N) != 0)
            return false;
        if (!refused(key, out))
            return true;
        // Emptied because a caller may ignore the result, as the ones reading TempFolder do; the
        // refused value must not stay in the parameters.
        out[0] = '\0';
        return false;
    }
    // Static so that media_server_handle_req_rec can apply the same test to the UniqueID, which it
    // reads without an Items object.
    static bool refused(const char *key, const char *value)
    {
        if (!value_carries_head(value))
            return false;
        MEDIA_LOG("item %s refused: its value holds a line break or a message head", key);
        return true;
    }
};

// The reply socket of a request, when it is the one the request's kind answers to.
template <std::size_t N> bool reply_socket(Items &items, char (&socket)[N], const char *expected)
{
    // A request without a Socket item gets the expected path as its reply socket. A false result
    // from the check makes the handlers return without a reply, as there is no accepted place to
    // send one.
    items.str("Socket", socket, expected);
    return reply_socket_allowed(socket, expected);
}

void reply(const char *socket, const char *text) { media_server_send_string(socket, text); }

void trigger_time(const char *text, SinkTaskParams &p)
{
    char value[64];
    if (req_get_param(text, "TriggerTime", value, sizeof value) != 0)
        return;
    // The value is in microseconds: 1700000000250000 becomes 1700000000 s and 250000 us. Base 0
    // also accepts hexadecimal with 0x and octal with a leading 0.
    unsigned long long micro = std::strtoull(value, nullptr, 0);
    // The seconds are kept in an int, so more than 2147483647 is turned away before the cast. A
    // number too large for strtoull comes back as its maximum and fails this test too. Both time
    // fields then stay 0, as they do when the item is absent.
    if (micro / 1000000ULL > static_cast<unsigned long long>(INT32_MAX)) {
        MEDIA_LOG("TriggerTime=%s beyond the clock, the event takes the current time", value);
        return;
    }
    p.trigger_sec = static_cast<int>(micro / 1000000ULL);
    p.trigger_usec = static_cast<int>(micro % 1000000ULL);
}

// Copies the medium's file settings over whatever the parameters hold, including storage_id. An
// action must therefore choose its storage after this call. The stream profile is not copied; the
// callers set it themselves.
void fill_from_medium(SinkTaskParams &p, const MediumEntry &m)
{
    std::snprintf(p.filename_format, sizeof p.filename_format, "%s", m.filename_format);
    std::snprintf(p.file_format, sizeof p.file_format, "%s", m.file_format);
    p.storage_id = m.storage_id;
    p.max_file_length = m.max_file_length;
    p.pre_event_time = m.pre_event_time;
    p.post_event_time = m.post_event_time;
    p.max_sequence = m.max_sequence;
}

// The syslog copy of a "systemlog" medium: no task, an answer at once.
void syslog_copy(const char *socket, int eid, int mid)
{
    char folder[64];
    // Eid 7 and Mid 3 give "/tmp/e7_m3". The same pair uses the same folder again, and the copy
    // overwrites the file left there.
    std::snprintf(folder, sizeof folder, "/tmp/e%d_m%d", eid, mid);
    std::error_code error;
    // The calls with an error_code report a failure of the file system through it instead of
    // throwing out of the request handler.
    fs::create_directories(camera_path(folder), error);
    fs::copy_file(camera_path("/var/log/syslog"), camera_path(std::string(folder) + "/syslog"),
                  fs::copy_options::overwrite_existing, error);
    if (error)
        MEDIA_LOG("copy of /var/log/syslog into %s: %s", folder, error.message().c_str());
    int64_t size = 0;
    char base[128] = "";
    finished_file_info(folder, "", nullptr, 0, &size, base, sizeof base);
    char text[512];
    std::snprintf(text, sizeof text,
                  "MEDIA: EVENT_RET,Eid=%d,Mid=%d,Return=Success,FilePath=%s,FileFormat=%s,FileSize=%lld,"
                  "StreamProfile=%d,FileName=%s",
                  eid, mid, folder, "", static_cast<long long>(size), 0, base);
    reply(socket, text);
}

// Fills an event task from the request (Mid=-1). False ends the request without reply.
bool fill_event_from_request(MediaServer &server, SinkTaskParams &p, Items &items)
{
    p.stream_profile = items.integer("StreamProfile", -1);
    // A negative profile and an absent one are handled alike, since -1 is the fallback.
    if (p.stream_profile < 0) {
        MEDIA_LOG("no specified the parameter of StreamProfile");
        return false;
    }
    p.pre_event_time = items.seconds("PreEventTime", kPreEventMaxSeconds);
    // This step replies for itself on failure. The other refusals in this function only log, and
    // the caller returns on false without sending anything.
    if (media_server_add_media_source(server, p.stream_profile, 0, 0, kEventJpegRing, p.pre_event_time) != 0) {
        MEDIA_LOG("Error: can not create new event job due to creating media source failed");
        // The requester learns that nothing will come (an unknown profile above all).
        char out[160];
        std::snprintf(out, sizeof out,
                      "MEDIA: EVENT_RET,Eid=%d,Mid=%d,Return=Fail,Desc=Fail;00012;can not create new recording job", p.eid,
                      p.mid);
        reply(p.socket, out);
        return false;
    }
    if (!items.path("Folder", p.folder)) {
        MEDIA_LOG("no specified the parameter of Folder (example /mnt/mmc0/%%F)");
        return false;
    }
    // Optional, so the result is ignored: a refused value leaves temp_folder empty and the event
    // goes on.
    items.path("TempFolder", p.temp_folder);
    // Presence is asked first because str would turn an absent item into an empty string without
    // telling the caller.
    if (!items.has("FileFormat")) {
        MEDIA_LOG("no specified the parameter of FileFormat (mp4,avi...)");
        return false;
    }
    items.str("FileFormat", p.file_format);
    if (!items.path("FilenameFormat", p.filename_format)) {
        MEDIA_LOG("no specified the parameter of FilenameFormat (example rec_%%M-%%H-%%S)");
        return false;
    }
    p.storage_id = items.integer("StorageID", 0);
    p.post_event_time = items.seconds("PostEventTime", kPostEventMaxSeconds);
    return true;
}

void send_fail_with_reason(const char *socket, const char *head, int code)
{
    char text[512];
    std::snprintf(text, sizeof text, "%s,Return=Fail", head);
    media_sink_manager_reason(text, sizeof text, code);
    // Measured again because media_sink_manager_reason works on the same buffer in between. The
    // description then goes behind whatever text is there.
    std::size_t used = std::strlen(text);
    std::snprintf(text + used, sizeof text - used, ",Desc=Fail;00012;can not create new recording job");
    // The reply starts with the caller's head, so this function serves both event and recording
    // requests.
    reply(socket, text);
    MEDIA_LOG("Error: can not create new recording job");
}

} // namespace

// Returns the word's position in the table as the operation code, ignoring case: "Extend" gives 2.
// The handlers compare the result with the kOp constants, so the order of the words and the values
// of those constants must stay in step. An unknown word gives -1.
int get_sink_task_op(const char *word)
{
    static const char *const words[] = {"stop", "start", "extend", "postpone", "abort", "cancel"};
    for (int i = 0; i < 6; ++i) {
        if (strcasecmp(word, words[i]) == 0)
            return i;
    }
    MEDIA_LOG("Unknown task operation '%s'", word);
    return -1;
}

// Chooses the kind of sink from the file format: "jpg" and "jpeg" in either case go to
// "jpeg_snap", and any other format goes to "ffmpeg". The result is 0 when the task was added. The
// event and recording handlers pass a non-zero result to send_fail_with_reason as the reason code.
int media_server_add_sink_task(MediaServer &server, SinkTaskParams &params, const char *file_format)
{
    if (media_sink_manager_count(server.sink_manager) > kMaxSinkTasks)
        return -1;
    bool jpeg = strcasecmp(file_format, "jpg") == 0 || strcasecmp(file_format, "jpeg") == 0;
    return media_sink_manager_add_task(server.sink_manager, server.session_manager, &params,
                                       jpeg ? "jpeg_snap" : "ffmpeg", params.storage_id);
}

// Handles an action on a configured medium, identified by Eid, Mid and Aid. The medium supplies
// the profile and file settings, while the request supplies the storages to choose from. The
// medium and storage checks run before the operation is looked at, so cancel, extend and abort
// must pass them as well.
void media_server_handle_req_action(MediaServer &server, int, const char *text)
{
    Items items{text, {}};
    SinkTaskParams p{};
    p.eid = items.integer("Eid", -1);
    p.mid = items.integer("Mid", -1);
    p.aid = items.integer("Aid", -1);
    // A value of -1 counts as absent. Without the three ids no answer could name its action, so
    // the request ends here with a log entry alone.
    if (p.eid == -1 || p.mid == -1 || p.aid == -1) {
        MEDIA_LOG("Incorrect parameters, Eid=%d Mid=%d Aid=%d", p.eid, p.mid, p.aid);
        return;
    }
    if (!items.path("Path", p.path))
        std::snprintf(p.path, sizeof p.path, "/");
    if (!reply_socket(items, p.socket, "/tmp/iaction.sck"))
        return;
    char media[64];
    if (req_get_param(text, "Media", media, sizeof media) != 0)
        return;
    // Both answers are prepared now and stored in the parameters. The checks further down send
    // fail_reply, and the callback later sends it or adds the file's details to success_prefix.
    std::snprintf(p.fail_reply, sizeof p.fail_reply,
                  "MEDIA: ACTION_RET Eid=%d,Mid=%d,Aid=%d,Return=Fail,Desc=Fail;00001;unknown fail", p.eid, p.mid, p.aid);
    std::snprintf(p.success_prefix, sizeof p.success_prefix, "MEDIA: ACTION_RET Eid=%d,Mid=%d,Aid=%d,Return=Success",
                  p.eid, p.mid, p.aid);
    p.type = kSinkTaskAction;
    p.callback = media_server_event_callback;
    p.user = &server;
    // The range is tested before the table is indexed, and a medium that is not loaded counts as
    // not set.
    if (p.mid < 0 || p.mid >= kMediumCount || !server.media[p.mid].loaded) {
        MEDIA_LOG("the specified Mid=%d does not be set", p.mid);
        return;
    }
    const MediumEntry &medium = server.media[p.mid];
    MEDIA_LOG("Eid=%d, media id=%d, media type=%s", p.eid, p.mid, medium.type);
    // An action looks its media source up, where events and recordings call the add function. A
    // failed lookup is answered with fail_reply.
    if (media_server_find_media_source_by_index(server, medium.stream_profile, medium.pre_event_time) != 0) {
        reply(p.socket, p.fail_reply);
        return;
    }
    p.stream_profile = medium.stream_profile;
    if (!medium.filename_format[0]) {
        MEDIA_LOG("no specified the parameter of FilenameFormat in Media parameter group (example %%E_%%T_%%M-%%H-%%S)");
        reply(p.socket, p.fail_reply);
        return;
    }
    if (!medium.file_format[0]) {
        MEDIA_LOG("no specified the parameter of FileFormat in Media parameter group (mp4,jpg,log)");
        reply(p.socket, p.fail_reply);
        return;
    }
    // Must stay ahead of the storage search, because it writes the medium's storage_id, which the
    // search replaces.
    fill_from_medium(p, medium);
    // The first listed storage that the storage list knows (alive or not). The count is
    // the requester's word: only as many items are looked for as a request can carry.
    int count = items.integer("StorageCount", 0);
    if (count > kActionStorageMax) {
        MEDIA_LOG("StorageCount=%d above %d, only the first %d storages are looked at", count, kActionStorageMax,
                  kActionStorageMax);
        count = kActionStorageMax;
    }
    // A negative id means none found yet and ends the loop once it is replaced. With
    // StorageCount=3, no Storage0, an unknown Storage1=4 and a known Storage2=1, the result is 1.
    // A count of 0 or less skips the loop and leads to the failure reply.
    p.storage_id = -1;
    for (int i = 0; i < count && p.storage_id < 0; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "Storage%d", i);
        int id = items.integer(key, -1);
        if (id < 0)
            continue;
        if (StorageRef storage = media_storage_get_by_id(id, true)) {
            MEDIA_LOG("Find valid storage %s(%d)", storage->type_name, id);
            p.storage_id = id;
        }
    }
    if (p.storage_id < 0) {
        MEDIA_LOG("All storage are invalid");
        reply(p.socket, p.fail_reply);
        return;
    }
    int op = get_sink_task_op(media);
    if (op == kOpStart) {
        if (media_server_add_sink_task(server, p, p.file_format) == 0) {
            // Adding a task doesn't start it; this second call finds it by Eid and Mid and starts
            // it.
            media_sink_manager_op_by_eid(server.sink_manager, kSinkTaskAction, p.eid, p.mid, kOpStart);
        } else {
            reply(p.socket, p.fail_reply);
            MEDIA_LOG("Error: can not create new recording job");
        }
    } else if (op == kOpCancel || op == kOpExtend || op == kOpAbort) {
        // These operations need a task that was added earlier. A negative result is answered as a
        // failure, while a success is not answered here.
        if (media_sink_manager_op_by_eid(server.sink_manager, kSinkTaskAction, p.eid, p.mid, op) < 0) {
            MEDIA_LOG("Error: %s an unknown Eid=%d", media, p.eid);
            reply(p.socket, p.fail_reply);
        }
    } else {
        MEDIA_LOG("Error: unspport media action %s", media);
    }
}

// Handles an event request. Cancel, extend and abort are settled early, from the Eid and Mid
// alone. A start takes its settings from the request itself when Mid is -1 and from the loaded
// medium otherwise, then adds the task and starts it.
void media_server_handle_req_event(MediaServer &server, int, const char *text)
{
    Items items{text, {}};
    SinkTaskParams p{};
    if (!items.has("Eid")) {
        MEDIA_LOG("no specified the parameter of Eid");
        return;
    }
    p.eid = items.integer("Eid", -1);
    if (!reply_socket(items, p.socket, "/tmp/event.sck"))
        return;
    p.mid = items.integer("Mid", -1);
    char media[64];
    if (req_get_param(text, "Media", media, sizeof media) != 0)
        return;
    int op = get_sink_task_op(media);
    // Handled before the start parameters are read, so such a request needs no stream profile,
    // folder or file format.
    if (op == kOpCancel || op == kOpExtend || op == kOpAbort) {
        if (media_sink_manager_op_by_eid(server.sink_manager, kSinkTaskEvent, p.eid, p.mid, op) < 0) {
            MEDIA_LOG("Error: %s an unknown Eid=%d", media, p.eid);
            char out[256];
            std::snprintf(out, sizeof out, "MEDIA: EVENT_RET,Eid=%d,Mid=%d,Return=Fail,Desc=Fail;00013;%s;an unknown;Eid=%d",
                          p.eid, p.mid, media, p.eid);
            reply(p.socket, out);
        }
        return;
    }
    if (op != kOpStart) {
        MEDIA_LOG("Error: unspport media action %s", media);
        return;
    }
    p.type = kSinkTaskEvent;
    p.callback = media_server_event_callback;
    p.user = &server;
    items.str("EventName", p.name);
    items.str("TriggerType", p.trigger_type);
    trigger_time(text, p);
    // Mid -1, also the value for a Mid that is absent, means that the request describes its own
    // recording. It is tested first, since the range check below would refuse it.
    if (p.mid == -1) {
        MEDIA_LOG("Eid=%d, media id=%d, media type=special case, load parameter from request string", p.eid, p.mid);
        if (!fill_event_from_request(server, p, items))
            return;
    } else if (p.mid < 0 || p.mid >= kMediumCount) {
        MEDIA_LOG("bad parameter of mid=%d", p.mid);
        return;
    } else if (!server.media[p.mid].loaded) {
        MEDIA_LOG("the specified Mid=%d does not be set", p.mid);
        return;
    } else {
        const MediumEntry &medium = server.media[p.mid];
        MEDIA_LOG("Eid=%d, media id=%d, media type=%s", p.eid, p.mid, medium.type);
        // Comes before the profile check because a systemlog medium uses no stream. syslog_copy
        // sends the answer itself, so no task is added and no callback follows.
        if (strcasecmp(medium.type, "systemlog") == 0) {
            syslog_copy(p.socket, p.eid, p.mid);
            return;
        }
        p.stream_profile = medium.stream_profile;
        if (p.stream_profile < 0) {
            MEDIA_LOG("no specified the parameter of StreamProfile in Media parameter group");
            return;
        }
        // A snapshot medium asks for a jpeg ring of 1048576 bytes; other types pass 0. The type is
        // compared without regard to case.
        int jpeg_ring = strcasecmp(medium.type, "SnapShot") == 0 ? kEventJpegRing : 0;
        if (media_server_add_media_source(server, p.stream_profile, 0, 0, jpeg_ring, medium.pre_event_time) != 0) {
            char out[256];
            // This answer carries the Eid but no Mid, unlike the one in fill_event_from_request.
            std::snprintf(out, sizeof out, "MEDIA: EVENT_RET,Eid=%d,Return=Fail,Desc=Fail;00012;can not create new recording job",
                          p.eid);
            reply(p.socket, out);
            MEDIA_LOG("Error: can not create new recording job due to creating media source failed");
            return;
        }
        if (!medium.filename_format[0]) {
            MEDIA_LOG("no specified the parameter of FilenameFormat in Media parameter group (example %%E_%%T_%%M-%%H-%%S)");
            return;
        }
        if (!medium.file_format[0]) {
            MEDIA_LOG("no specified the parameter of FileFormat in Media parameter group (mp4,jpg,log)");
            return;
        }
        // Called after the two format checks, so an incomplete medium never reaches the task
        // parameters.
        fill_from_medium(p, medium);
    }
    int r = media_server_add_sink_task(server, p, p.file_format);
    if (r != 0) {
        char head[96];
        std::snprintf(head, sizeof head, "MEDIA: EVENT_RET,Eid=%d,Mid=%d", p.eid, p.mid);
        send_fail_with_reason(p.socket, head, r);
        return;
    }
    // Uses the same Eid and Mid that the task was added with, which is how the manager finds it.
    media_sink_manager_op_by_eid(server.sink_manager, kSinkTaskEvent, p.eid, p.mid, kOpStart);
}

// Handles a recording request, identified by its Rid. Cancel, stop, abort and postpone act on an
// existing task and may give it a new UniqueID. A start takes its settings from the request, as
// there is no Mid here to name a medium.
void media_server_handle_req_rec(MediaServer &server, int, const char *text)
{
    Items items{text, {}};
    SinkTaskParams p{};
    if (!items.has("Rid")) {
        MEDIA_LOG("no specified the parameter of Rid");
        return;
    }
    p.rid = items.integer("Rid", -1);
    // Read directly and not through str, because has_uid must tell an absent id from one that was
    // given.
    bool has_uid = req_get_param(text, "UniqueID", p.unique_id, sizeof p.unique_id) == 0;
    if (has_uid && Items::refused("UniqueID", p.unique_id)) {
        has_uid = false;
        // The callback decides by the first character whether to put a UniqueID into its answer,
        // so a refused value has to be cleared and not just marked.
        p.unique_id[0] = '\0';
    }
    if (!reply_socket(items, p.socket, "/tmp/event.sck"))
        return;
    char media[64];
    if (req_get_param(text, "Media", media, sizeof media) != 0) {
        MEDIA_LOG("Error: no specified the Media for doing action");
        return;
    }
    int op = get_sink_task_op(media);
    if (op == kOpCancel || op == kOpStop || op == kOpAbort || op == kOpPostpone) {
        // Declared outside the block so that the result outlives the lock; the failure reply is
        // then sent without holding it.
        int found;
        {
            // One lock covers the lookup, the new UniqueID and the operation, so other holders of
            // the lock can't remove the task while the pointer is in use.
            std::lock_guard lock(server.sink_manager->lock);
            SinkTask *task = media_sink_manager_find_by_rid(server.sink_manager, p.rid);
            // Stored before the operation, so an answer that the operation brings about carries
            // the id of this request and not the one given at the start.
            if (task && has_uid)
                std::snprintf(task->params.unique_id, sizeof task->params.unique_id, "%s", p.unique_id);
            MEDIA_LOG("%s rid=%d, uid=%s", media, p.rid, p.unique_id);
            found = media_sink_manager_op_by_rid(server.sink_manager, p.rid, op);
        }
        if (found < 0) {
            MEDIA_LOG("Error: %s an unknown rid=%d", media, p.rid);
            char out[256];
            if (has_uid)
                std::snprintf(out, sizeof out,
                              "MEDIA: RECORDING_RET,UniqueID=%s,Rid=%d,Return=Fail,Desc=Fail;00013;%s;an unknown;Rid=%d",
                              p.unique_id, p.rid, media, p.rid);
            else
                std::snprintf(out, sizeof out,
                              "MEDIA: RECORDING_RET,Rid=%d,Return=Fail,Desc=Fail;00013;%s;an unknown;Rid=%d", p.rid,
                              media, p.rid);
            out[127] = '\0'; // the text is at most 127 characters
            reply(p.socket, out);
        }
        return;
    }
    if (op != kOpStart) {
        MEDIA_LOG("Error: unspport media action %s", media);
        return;
    }
    p.type = kSinkTaskRecording;
    p.callback = media_server_event_callback;
    p.user = &server;
    p.stream_profile = items.integer("StreamProfile", -1);
    if (p.stream_profile < 0) {
        MEDIA_LOG("no specified the parameter of StreamProfile");
        return;
    }
    p.pre_event_time = items.seconds("PreEventTime", kPreEventMaxSeconds);
    // The ring sizes are passed as 0, whereas an event described by its request asks for a jpeg
    // ring. Only a failure here is answered; the item checks that follow log and return.
    if (media_server_add_media_source(server, p.stream_profile, 0, 0, 0, p.pre_event_time) != 0) {
        char out[160];
        std::snprintf(out, sizeof out, "MEDIA: RECORDING_RET,Rid=%d,Return=Fail,Desc=Fail;00012;can not create new recording job",
                      p.rid);
        reply(p.socket, out);
        MEDIA_LOG("Error: can not create new recording job due to creating media source failed");
        return;
    }
    items.str("RecordingName", p.name);
    items.str("TriggerType", p.trigger_type);
    // A recording stores its folder in folder_format, where an event stores it in folder. It is
    // required, while the temporary folder is optional.
    if (!items.path("FolderFormat", p.folder_format)) {
        MEDIA_LOG("no specified the parameter of Folder (example /%%F)");
        return;
    }
    items.path("TempFolder", p.temp_folder);
    if (!items.has("FileFormat")) {
        MEDIA_LOG("no specified the parameter of FileFormat (mp4,avi...)");
        return;
    }
    items.str("FileFormat", p.file_format);
    if (!items.path("FilenameFormat", p.filename_format)) {
        MEDIA_LOG("no specified the parameter of FilenameFormat (example rec_%%M-%%H-%%S)");
        return;
    }
    p.storage_id = items.integer("StorageID", 0);
    p.max_file_length = items.integer("MaxFileLength", 0);
    // 0, also the value for an absent item, passes as no length given. Otherwise the length must
    // be from one minute to one day in seconds: 59 and 86401 are refused, 60 and 86400 are
    // accepted.
    if (p.max_file_length != 0 && (p.max_file_length < 60 || p.max_file_length > 86400)) {
        MEDIA_LOG("no specified the parameter of MaxFileLength=%d (max file length should be 60~86400)", p.max_file_length);
        return;
    }
    p.video_start_time = items.integer("VideoStartTime", 0);
    p.post_event_time = items.seconds("PostEventTime", kPostEventMaxSeconds);
    int r = media_server_add_sink_task(server, p, p.file_format);
    if (r != 0) {
        char head[64];
        // The failure head names the Rid alone, even when the request gave a UniqueID.
        std::snprintf(head, sizeof head, "MEDIA: RECORDING_RET,Rid=%d", p.rid);
        send_fail_with_reason(p.socket, head, r);
        return;
    }
    media_sink_manager_op_by_rid(server.sink_manager, p.rid, kOpStart);
}

// Handles a stream request. The word "init" asks for a new task on the caller's connection, and
// start, stop and postpone act on an existing task named by its fd number.
void media_server_handle_req_stream(MediaServer &server, int fd, const char *text)
{
    Items items{text, {}};
    SinkTaskParams p{};
    if (!reply_socket(items, p.socket, "/tmp/event.sck"))
        return;
    char media[64];
    if (req_get_param(text, "Media", media, sizeof media) != 0)
        return;
    // Tested before get_sink_task_op, whose table doesn't hold this word and would log it as
    // unknown.
    if (strcasecmp(media, "init") == 0) {
        // Checked here because this path calls the manager directly and so doesn't pass the same
        // limit in media_server_add_sink_task.
        if (media_sink_manager_count(server.sink_manager) > kMaxSinkTasks) {
            MEDIA_LOG("number of sink tasks is over maxima");
            return;
        }
        p.type = kSinkTaskStream;
        p.stream_profile = items.integer("StreamProfile", -1);
        if (p.stream_profile < 0) {
            MEDIA_LOG("no specified the parameter of StreamProfile");
            return;
        }
        if (media_server_add_media_source(server, p.stream_profile, 0, 0, 0) != 0) {
            MEDIA_LOG("Error: can not create new stream sink due to creating media source failed");
            return;
        }
        items.str("Name", p.name);
        items.str("TriggerType", p.trigger_type);
        // dispatch closes the request's connection once the handler returns, so a task needs a
        // descriptor of its own. dup gives -1 on failure, which is why the close below tests the
        // number first.
        p.fd = dup(fd);
        // No "stream" sink exists, so the task is refused; the duplicate goes with it.
        if (media_sink_manager_add_task(server.sink_manager, server.session_manager, &p, "stream", p.fd) != 0 &&
            p.fd >= 0)
            close(p.fd);
        return;
    }
    int op = get_sink_task_op(media);
    if (op == kOpStart || op == kOpStop || op == kOpPostpone) {
        // The number identifies a task and is handed to the manager for lookup; this function
        // doesn't read or write the descriptor. An absent or negative one ends the request with a
        // log entry.
        int target = items.integer("fd", -1);
        if (target < 0) {
            MEDIA_LOG("the invaild value of fd parameter = %d", target);
            return;
        }
        // StartStreamTime is optional and goes in as -1 when absent. A negative result means that
        // no task matched, and the requester is told so on its reply socket.
        if (media_sink_manager_op_by_fd(server.sink_manager, target, op, items.integer("StartStreamTime", -1)) < 0) {
            MEDIA_LOG("Error: %s for unknown fd=%d", media, target);
            char out[160];
            std::snprintf(out, sizeof out, "MEDIA: STREAM_RET,fd=%d,Return=Fail,Desc=Fial:%s for unknown fd=%d", target,
                          media, target);
            reply(p.socket, out);
        }
        return;
    }
    MEDIA_LOG("Error: unspport media action %s", media);
}

// Builds the answer for a task's result from the parameters it was added with and sends it to the
// reply socket stored there. Events and actions know success and failure, while a recording also
// passes on "Pause". The server pointer given as user data is not used.
void media_server_event_callback(SinkTask *task, SinkTaskResult *result, SinkTaskParams *params, void *)
{
    // The index is checked before use, so an unexpected value reads as "Fail". Only the recording
    // answer uses this word.
    const char *status = kReturnWords[result->return_index >= 0 && result->return_index <= 2 ? result->return_index : 0];
    VLOG(2, "%s\n", result->reason);
    char text[1536];
    int64_t size = 0;
    char base[256] = "";
    switch (params->type) {
    case kSinkTaskEvent:
        // Just index 1 counts as success for an event; 2, "Pause" in the table, gets the failure
        // answer like any other value.
        if (result->return_index == 1) {
            finished_file_info(result->file_path, "", nullptr, 0, &size, base, sizeof base);
            std::snprintf(text, sizeof text,
                          "MEDIA: EVENT_RET,Eid=%d,Mid=%d,Return=Success,FilePath=%s,FileFormat=%s,FileSize=%lld,"
                          "StreamProfile=%d,FileName=%s",
                          params->eid, params->mid, result->path_kind ? result->folder : "", params->file_format,
                          static_cast<long long>(size), params->stream_profile, base);
        } else {
            std::snprintf(text, sizeof text, "MEDIA: EVENT_RET,Eid=%d,Mid=%d,Return=Fail,Desc=Fail;00001;unknown fail",
                          params->eid, params->mid);
        }
        break;
    case kSinkTaskAction:
        if (result->return_index == 1) {
            // An action needs just the size, so no buffer is given for the base name. The file's
            // path goes into Desc, tidied first.
            finished_file_info(result->file_path, "", nullptr, 0, &size, nullptr, 0);
            std::snprintf(text, sizeof text, "%s,FileFormat=%s,FileSize=%lld,StreamProfile=%d,Desc=%s",
                          params->success_prefix, params->file_format, static_cast<long long>(size),
                          params->stream_profile, tidy_path(result->file_path).c_str());
        } else {
            std::snprintf(text, sizeof text, "%s", params->fail_reply);
        }
        break;
    case kSinkTaskRecording: {
        // The UniqueID is returned when the task has one: "MEDIA:
        // RECORDING_RET,UniqueID=a1,Rid=5,Return=Success". Without it the answer starts with the
        // Rid.
        int used = params->unique_id[0]
                       ? std::snprintf(text, sizeof text, "MEDIA: RECORDING_RET,UniqueID=%s,Rid=%d,Return=%s",
                                       params->unique_id, params->rid, status)
                       : std::snprintf(text, sizeof text, "MEDIA: RECORDING_RET,Rid=%d,Return=%s", params->rid, status);
        // used is the length so far, and each later part is written at that offset with the space
        // that remains.
        used += std::snprintf(text + used, sizeof text - used, ",Report=Stop,FilePath=%s", result->file_path);
        if (task->storage) {
            char relative[256] = "";
            std::string mount = media_storage_get_path(task->storage);
            // The mount path lets the file be given relative to its storage as MapPath. When the
            // file's details can't be had, the answer goes out ending at FilePath, without type or
            // size.
            if (finished_file_info(result->file_path, mount.c_str(), relative, sizeof relative, &size, nullptr,
                                             0) == 0)
                std::snprintf(text + used, sizeof text - used, ",StorageType=%s,FileSize=%lld,MapPath=%s",
                              media_storage_type_name(task->storage).c_str(), static_cast<long long>(size), relative);
        } else {
            // A task without a storage still gets its answer, with the cause in place of the
            // storage details.
            std::snprintf(text + used, sizeof text - used, ",Desc=Fail;00011;storage is not exist");
        }
        break;
    }
    // Other types, such as streams, send nothing. Returning here also keeps the reply below from
    // reading text, which no branch has filled.
    default: return;
    }
    reply(params->socket, text);
}
