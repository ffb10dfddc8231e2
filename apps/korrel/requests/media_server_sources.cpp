/*
 * Decides whether the daemon has work to do and makes recorder sessions on demand. A request's
 * profile goes through the find function to the add function, which asks the session manager for
 * the profile's state first, so a repeated request reuses the session it finds. Loading a medium
 * takes the same path when a clip has to contain footage from before its event.
 */
#include "media_server_sources.h"

#include "korrel_log.h"
#include "media_server.h"
#include "recorder_session_manager.h"
#include "request_limits.h"

#include <strings.h>

bool media_server_is_needed(const MediaServer &server)
{
    for (const MediumEntry &medium : server.media) {
        if (medium_records(medium))
            return true;
    }
    return recording_enable_check() != 0;
}

int media_server_add_media_source(MediaServer &server, int profile, unsigned video_size, unsigned audio_size,
                                  unsigned jpeg_size, int pre_event)
{
    // A profile the camera does not have has no stream to record: no session is made
    // (it would ask the stream server for a stream of korrel's own making, for ever).
    if (!stream_profile_known(profile))
        return -1;
    // Negative refuses the request, 0 leads to a new task, and positive keeps the existing task,
    // whose sizes and pre-event time are not changed by this call.
    int state = rec_sess_manager_task_state(server.session_manager, profile);
    if (state < 0)
        return -1;
    if (state > 0)
        return 0;
    if (rec_sess_manager_add_task(server.session_manager, profile, video_size, audio_size, jpeg_size, pre_event) != 0)
        return -1;
    rec_sess_manager_set_state(server.session_manager, profile, kSessionRunning);
    return 0;
}

int media_server_find_media_source_by_index(MediaServer &server, int profile, int pre_event)
{
    if (profile < 0) {
        MEDIA_LOG("no specified the parameter of StreamProfile in Media parameter group");
        return -1;
    }
    if (media_server_add_media_source(server, profile, 0, 0, 0, pre_event) != 0) {
        MEDIA_LOG("Error: can not create new recording job due to creating media source failed");
        return -1;
    }
    return 0;
}

int media_server_db_update(MediaServer &server, int mid)
{
    if (mid < 0 || mid >= kMediumCount)
        return -1;
    MediumEntry &medium = server.media[mid];
    if (medium_load(mid, medium) != 0)
        return -1;
    // The result is not passed on: the medium counts as loaded even if its session could not be
    // made.
    if (medium.pre_event_time > 0 && strcasecmp(medium.type, "VideoClip") == 0)
        media_server_add_media_source(server, medium.stream_profile, 0, 0, 0, medium.pre_event_time);
    return 0;
}
