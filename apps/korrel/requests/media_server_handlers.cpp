/*
 * Picks the handler for a request by searching its text for the heads in kHeads, and holds the
 * handlers that configure, query and inform the daemon. Changes to media or recording parameters
 * end in keep_running_decision, which keeps the daemon running or stops it. Debug and reload
 * requests mostly leave flags in the managers; those of the sink manager are set under its lock.
 */
#include "media_server_handlers.h"

#include "korrel_log.h"
#include "media_misc.h"
#include "media_server.h"
#include "media_server_requests.h"
#include "media_server_sources.h"
#include "media_sink_manager.h"
#include "media_storage_manager.h"
#include "message_items.h"
#include "recorder_session_manager.h"
#include "request_limits.h"

#include "cfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <strings.h>
#include <sys/socket.h>

namespace {

using Handler = void (*)(MediaServer &server, int fd, const char *text);

void keep_running_decision(MediaServer &server)
{
    if (media_server_is_needed(server)) {
        media_misc_set_running();
        return;
    }
    // The watchdog entry is deleted before the stop is requested.
    media_misc_watchdog_script({"del", "/j/bin/korrel"});
    media_misc_stop();
}

void handle_media_param(MediaServer &server, int, const char *text)
{
    char value[64];
    // Update is looked for first, then Add, and both load the medium from the database. A request
    // with none of the three keys returns without the running decision.
    if (req_get_param(text, "Update", value, sizeof value) == 0 || req_get_param(text, "Add", value, sizeof value) == 0) {
        media_server_db_update(server, std::atoi(value));
    } else if (req_get_param(text, "Remove", value, sizeof value) == 0) {
        int mid = std::atoi(value);
        // The number comes from the request and indexes the media table, so one outside 0 to
        // kMediumCount - 1 changes nothing.
        if (mid >= 0 && mid < kMediumCount)
            server.media[mid].loaded = 0;
    } else {
        return;
    }
    keep_running_decision(server);
}

void handle_recording_param(MediaServer &server, int, const char *) { keep_running_decision(server); }

void handle_debug(MediaServer &server, int, const char *text)
{
    // 12 is the length of "MEDIA: DEBUG"; a text no longer than that leaves rest empty and sets no
    // flag.
    std::string_view rest = std::strlen(text) > 12 ? std::string_view(text + 12) : std::string_view();
    if (rest.find("SINK") != std::string_view::npos && server.sink_manager) {
        std::lock_guard lock(server.sink_manager->lock);
        server.sink_manager->dump = 1;
    }
    if (server.session_manager) {
        if (rest.find("SESS") != std::string_view::npos)
            server.session_manager->dump = 1;
        // "SESS_FPS" contains "SESS", so it sets dump above as well as the count.
        if (rest.find("SESS_FPS") != std::string_view::npos)
            server.session_manager->fps_log_count = 3;
    }
}

void handle_query(MediaServer &server, int fd, const char *)
{
    char reply[512];
    int length = std::snprintf(reply, sizeof reply, "MEDIA: QUERY_RET Total=%d, Running=%d",
                               media_sink_manager_count(server.sink_manager),
                               media_sink_manager_running(server.sink_manager));
    // The answer goes back on the request's own connection. MSG_NOSIGNAL turns a client that has
    // gone into a send error instead of a SIGPIPE that would end the process.
    if (send(fd, reply, static_cast<std::size_t>(length), MSG_NOSIGNAL) != length)
        MEDIA_LOG("[Media] send message '%s' error", reply);
}

void handle_storage_update(MediaServer &, int, const char *) { media_storage_manager_update_st_list(); }

void handle_param_reload(MediaServer &server, int, const char *)
{
    param_reload();
    if (server.sink_manager) {
        std::lock_guard lock(server.sink_manager->lock);
        // Raised after param_reload, so whoever sees the flag finds the parameters already read
        // again.
        server.sink_manager->reload = 1;
    }
    MEDIA_LOG("Receive param_reload notify");
}

// A head listed with this handler still ends the search, so heads further down the table are not
// tried.
void handle_ignored(MediaServer &, int, const char *) {}

struct HeadHandler {
    const char *head;
    Handler handle;
};

// Searched anywhere in the text, in this order; the first head found decides.
constexpr HeadHandler kHeads[] = {
    {"MEDIA: ACTION_OP", media_server_handle_req_action},
    {"MEDIA: EVENT_OP", media_server_handle_req_event},
    {"MEDIA: RECORDING_OP", media_server_handle_req_rec},
    {"MEDIA: MEDIA_PARAM", handle_media_param},
    {"MEDIA: RECORDING_PARAM", handle_recording_param},
    {"MEDIA: STREAM_OP", media_server_handle_req_stream},
    {"MEDIA: DEBUG", handle_debug},
    {"MEDIA: QUERY", handle_query},
    {"NS_EVT: NS=error", handle_ignored},
    {"NS_EVT: SD=ok", handle_ignored},
    {"NS_EVT: SD=full", handle_ignored},
    {"NS_EVT: SD=error", handle_ignored},
    {"MEDIA: STORAGE_UPDATE", handle_storage_update},
    {"MEDIA: PARAM_RELOAD", handle_param_reload},
};

} // namespace

int media_server_handle_req(MediaServer &server, int fd, const char *text)
{
    if (!text)
        return 0;
    // Table order decides, not the position in the text: one holding "MEDIA: QUERY" and then
    // "MEDIA: EVENT_OP" goes to the event handler. The result is 0 even when no head matches.
    for (const HeadHandler &h : kHeads) {
        if (std::strstr(text, h.head)) {
            h.handle(server, fd, text);
            return 0;
        }
    }
    return 0;
}
