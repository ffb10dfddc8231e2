// The RTSP session methods: DESCRIBE (service selection and the description), SETUP
// (track choice, session id, transport), PLAY (source commands, RTP-Info, start of
// sending), PAUSE and TEARDOWN, and the profile's multicast group that its viewers share.
#pragma once

#include "rtsp_command.h"
#include "stream_types.h"

// Service kinds of a client.
enum RtspServiceKind : int32_t { RTSP_SERVICE_PROFILE = 0, RTSP_SERVICE_SPECIFIC = 1, RTSP_SERVICE_PLAYBACK = 2 };

// A session's time-out as announced in the Session header (seconds).
inline constexpr int kRtspSessionTimeout = 80;
// The largest description a DESCRIBE builds.
inline constexpr int kRtspDescriptionSize = 1024;

int Rtsp_Command_Describe(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header);
int Rtsp_Command_Setup(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header);
int Rtsp_Command_Play(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header);
int Rtsp_Command_Pause(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header);
int Rtsp_Command_Teardown(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header);

// Scale, Range and RTP-Info lines of a PLAY reply for a non-aggregate URL or a repeated
// PLAY; their length.
int Rtsp_Play_Info(ClientNode *client, RtspReply &reply, const char *url);

// Service selection of DESCRIBE. Each gives 0, or -1 with the error status pending.
int Rtsp_Parse_Media_Query(ClientNode *client, const char *path);
int Rtsp_Select_Service(ClientNode *client);
int Rtsp_Select_Playback(ClientNode *client);

// The profile's multicast viewer count (0 for an index outside the profiles).
int Rtsp_Multicast_Viewers(const StreamInfo *info, int profile_index);
// A multicast client leaves its profile's group (TEARDOWN, or removal before it): its
// PLAY no longer counts, and when its sessions feed the group they pass to another
// multicast client of the profile, so that the group ends only with its last viewer.
// Runs on the profile's thread with the profile's mutex held.
void Rtsp_Multicast_Leave(ClientNode *client);
