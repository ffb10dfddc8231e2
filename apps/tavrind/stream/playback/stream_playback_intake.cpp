/*
 * Admits a playback request in a fixed order, login first, then the check for a running playback,
 * then the caller's attach function, and reports a failure through the protocol's Refuse hook
 * where there is one.
 */
#include "stream_playback_intake.h"

#include "stream_profile.h"
#include "stream_request.h"
#include "stream_state.h"

#include "camera_log.h"

#include <mutex>
#include <strings.h>

namespace {

void refuse(ClientNode *client, int status)
{
    if (client->protocol != nullptr && client->protocol->Refuse != nullptr)
        client->protocol->Refuse(client, status);
}

bool login_valid(StreamInfo *info, const ClientNode *client)
{
    char credential[512] = "";
    stream_for_each_header_line(client->request, [&](std::string_view line) {
        constexpr std::string_view kName = "Authorization:";
        if (line.size() >= kName.size() && strncasecmp(line.data(), kName.data(), kName.size()) == 0) {
            int32_t scheme = 0;
            stream_parse_authorization(line.substr(kName.size()), &scheme, credential, sizeof credential);
        }
    });
    // Taken after the header has been parsed, so the mutex is held for the admission decision
    // alone.
    std::lock_guard record(g_profileRecordMutex);
    return stream_auth_admits(info, &info->profiles[kPlaybackProfileIndex], credential);
}

bool playback_running()
{
    // A non-null thread slot counts as a running playback; the slot is read under its own mutex.
    std::lock_guard lock(profileMutex[kPlaybackProfileIndex]);
    return g_profileThread[kPlaybackProfileIndex] != nullptr;
}

} // namespace

int Stream_Admit_Playback(StreamInfo *info, ClientNode *client)
{
    if (!login_valid(info, client)) {
        VLOG(0, "playback request without a valid login\n");
        refuse(client, 401);
        return kPlaybackLoginWanted;
    }
    if (playback_running()) {
        // The running playback belongs to its client: another one would get its file.
        VLOG(kLogAlways, "a playback runs already: request refused\n");
        refuse(client, 503);
        return -1;
    }
    return 0;
}

int Stream_Attach_Playback(StreamInfo *info, ClientNode *client, int (*attach)(StreamInfo *, ClientNode *))
{
    // Passed on unchanged, so that the caller can tell 1 (keep the client for its retry) from -1
    // (close it). `attach` has not run in either case.
    if (int admitted = Stream_Admit_Playback(info, client); admitted != 0)
        return admitted;
    if (attach(info, client) != 0) {
        refuse(client, 404);
        return -1;
    }
    return 0;
}
