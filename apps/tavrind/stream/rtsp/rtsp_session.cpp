#include "rtsp_session.h"

#include "protocol_rtsp.h"
#include "rtp_jpeg.h"
#include "rtsp_sdp.h"
#include "stream_state.h"
#include "text_scan.h"

#include "camera_log.h"

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <mutex>
#include <string>
#include <string_view>
#include <strings.h>

namespace {

// Serialises the read-modify-write of the profiles' multicast viewer counts.
std::mutex multicast_mutex;

constexpr std::size_t kPathSize = 1024;

RtspPrivate *private_of(ClientNode *client) { return static_cast<RtspPrivate *>(client->tdata); }

std::atomic_ref<uint16_t> viewer_count(StreamInfo *info, int index)
{
    return std::atomic_ref<uint16_t>(info->multicastCount[index]);
}

bool valid_profile_index(const ClientNode *client)
{
    return client->tInfo != nullptr && client->profileIndex >= 0 && client->profileIndex < kStreamProfileMax;
}

// The request URL's path without one leading '/'.
void url_path(const char *url, char (&path)[kPathSize])
{
    char scheme[16], host[256];
    int port = 0;
    char full[kPathSize];
    split_url(scheme, sizeof scheme, host, sizeof host, &port, full, sizeof full, url);
    const char *start = full[0] == '/' ? full + 1 : full;
    std::snprintf(path, sizeof path, "%s", start);
}

int reply_error(ClientNode *client, RtspReply &reply, int code)
{
    Rtsp_Set_Error(client, code);
    return Rtsp_Reply_Error(client, reply);
}

// True when the request names the session this connection was given. Before any SETUP
// there is none: an empty Session line does not match the empty id.
bool session_matches(const ClientNode *client, const RtspRequestHeader &header)
{
    const auto *priv = static_cast<const RtspPrivate *>(client->tdata);
    if (priv == nullptr || priv->sessionId[0] == '\0')
        return false;
    return std::strncmp(header.session, priv->sessionId, sizeof priv->sessionId) == 0;
}

// A viewer place claimed for a SETUP: given back unless the SETUP succeeds.
class ViewerClaim {
public:
    ViewerClaim(ClientNode *client, int limit) : client_(client), fresh_(!client->viewer)
    {
        held_ = stream_viewer_take(client, limit);
    }
    ~ViewerClaim()
    {
        if (held_ && fresh_ && !kept_)
            stream_viewer_release(client_);
    }
    ViewerClaim(const ViewerClaim &) = delete;
    ViewerClaim &operator=(const ViewerClaim &) = delete;
    bool held() const { return held_; }
    void keep() { kept_ = true; }

private:
    ClientNode *client_;
    bool fresh_;
    bool held_ = false;
    bool kept_ = false;
};

// PLAY and PAUSE: the request names the connection's session, or names none before any
// SETUP, which the state check then answers (455).
bool session_valid_for_state(const ClientNode *client, const RtspRequestHeader &header)
{
    const auto *priv = static_cast<const RtspPrivate *>(client->tdata);
    bool none_yet = priv != nullptr && priv->sessionId[0] == '\0' && header.session[0] == '\0';
    return none_yet || session_matches(client, header);
}

// The number after `word` in the request text (leading blanks skipped); false when the
// word is absent.
bool number_after(std::string_view text, std::string_view word, float *value)
{
    std::size_t at = text.find(word);
    if (at == std::string_view::npos)
        return false;
    std::string_view rest = text.substr(at + word.size());
    char number[32];
    std::size_t n = 0;
    while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t'))
        rest.remove_prefix(1);
    while (n < rest.size() && n + 1 < sizeof number && rest[n] != '\r' && rest[n] != '\n' && rest[n] != '-') {
        number[n] = rest[n];
        ++n;
    }
    number[n] = '\0';
    *value = std::strtof(number, nullptr);
    return true;
}

// The speed a PLAY's Scale asks for, within what the sources can play; none for a value
// that is no positive number (reverse or still play is not offered).
std::optional<float> play_scale(float asked)
{
    if (!(asked > 0)) {
        VLOG(kLogAlways, "Scale %f not played: the speed stays\n", static_cast<double>(asked));
        return std::nullopt;
    }
    return std::clamp(asked, kStreamScaleMin, kStreamScaleMax);
}

// A PLAY's start position: a finite time, not past the end of the recording played (a
// live profile, or a recording of unknown length, has no end). The end is compared to
// the millisecond that the Range lines carry.
bool range_start_valid(const ClientNode *client, float start)
{
    if (!std::isfinite(start) || start < 0)
        return false;
    if (client->serviceKind != RTSP_SERVICE_PLAYBACK || client->profile == nullptr)
        return true;
    float end = stream_profile_snapshot(*client->profile).video.playbackEnd;
    return !(end > 0) || static_cast<double>(start) <= static_cast<double>(end) + 0.0005;
}

// Gives one command text to the client's video source and, when its thread has one, to
// its audio source; a source without a Command operation is skipped.
void source_command(ClientNode *client, const char *text, bool video, bool audio)
{
    ProfileThread *thread = client->thread;
    if (thread == nullptr)
        return;
    int length = static_cast<int>(std::strlen(text));
    if (video && thread->source != nullptr && thread->source->Command != nullptr)
        thread->source->Command(thread->sourceData, text, length);
    if (audio && thread->audioSource != nullptr && thread->audioSource->Command != nullptr)
        thread->audioSource->Command(thread->audioData, text, length);
}

// The request URL as echoed back: without user information (a client's password never
// travels back or into a log) and without a trailing '/', so that a client that uses the
// content base ("<url>/") gets one '/' before "trackID".
std::string echoed_url(const char *url)
{
    std::string text = url_without_userinfo(url);
    while (!text.empty() && text.back() == '/')
        text.pop_back();
    return text;
}

void rtp_info_entry(RtspReply &reply, const char *url, int track, unsigned sequence, unsigned time)
{
    reply.append("%surl=%s/trackID=%d;seq=%u;rtptime=%u", track == 0 ? "" : ",", echoed_url(url).c_str(), track,
                 sequence, time);
}

// The sessions of a client that feeds its profile's multicast group: a multicast client
// that is no follower and holds an open session.
bool feeds_group(const ClientNode *client)
{
    const auto *priv = static_cast<const RtspPrivate *>(client->tdata);
    if (priv == nullptr || client->eConnectionType != RTSP_CONNECTION_MULTICAST || client->multicastFollower)
        return false;
    // Only sessions toward a multicast group count: a client that named multicast in some
    // request but holds unicast sessions feeds no group.
    for (const RtpSession &session : priv->sessions) {
        if ((session.rtpFd > 0 || session.rtcpFd > 0) && IN_MULTICAST(ntohl(session.rtpPeer.sin_addr.s_addr)))
            return true;
    }
    return false;
}

// Another client of the same profile thread that feeds the group.
bool group_has_feeder(const ClientNode *client)
{
    if (client->thread == nullptr)
        return false;
    for (const ClientNode *other = client->thread->clients; other != nullptr; other = other->next) {
        if (other != client && other->profileIndex == client->profileIndex && feeds_group(other))
            return true;
    }
    return false;
}

int setup_multicast(ClientNode *client, RtspReply &reply, int track, StreamProfile *profile)
{
    auto *priv = private_of(client);
    std::lock_guard lock(multicast_mutex);
    bool video = track == client->videoTrackIndex;
    if (group_has_feeder(client)) {
        // The group is fed by another viewer's sessions: this client only joins it, and a
        // session of its own from an earlier SETUP of the track is closed.
        rtp_session_close(&priv->sessions[track]);
        client->multicastFollower = 1;
    } else {
        client->multicastFollower = 0;
        client->eRtspProtocol = RTSP_PROTOCOL_RTP_UDP;
        sockaddr_in group{};
        group.sin_family = AF_INET;
        group.sin_addr.s_addr = profile->multicastGroup;
        group.sin_port = htons(video ? profile->videoPort : profile->audioPort);
        if (Rtsp_Setup_Transport(client, track, &group) != 0) {
            VLOG(kLogAlways, "Init RTP failed in setup stream with multicast, so reply RTSP_UNSUPPORT_TRANSPORT\n");
            return -1;
        }
        RtpSession &session = priv->sessions[track];
        if (session.payloadType == 26)
            session.maxPayload -= kRtpJpegHeaderSize;
        session.ssrc = static_cast<uint32_t>(random());
        (video ? profile->videoPort : profile->audioPort) = ntohs(group.sin_port);
    }
    char address[INET_ADDRSTRLEN] = "";
    in_addr group_address{profile->multicastGroup};
    inet_ntop(AF_INET, &group_address, address, sizeof address);
    int port = video ? profile->videoPort : profile->audioPort;
    reply.append("Transport: RTP/AVP/UDP;multicast;destination=%s;port=%d-%d;ttl=%d", address, port, port + 1,
                 profile->ttl);
    return 0;
}

int setup_unicast(ClientNode *client, RtspReply &reply, int track, const RtspRequestHeader &header)
{
    auto *priv = private_of(client);
    const RtspTransport *transport = Rtsp_Find_Transport(&header, RTSP_LOWER_UDP);
    if (transport != nullptr) {
        client->eRtspProtocol = RTSP_PROTOCOL_RTP_UDP;
    } else if ((transport = Rtsp_Find_Transport(&header, RTSP_LOWER_TCP)) != nullptr) {
        client->eRtspProtocol = RTSP_PROTOCOL_RTP_TCP;
    } else {
        VLOG(kLogAlways, "Unsupport protocol %d\n", header.transportCount > 0 ? header.transports[0].lowerTransport : -1);
        return -1;
    }
    if (client->eRtspProtocol == RTSP_PROTOCOL_RTP_UDP &&
        (transport->clientPortMin <= 0 || transport->clientPortMin > 65534)) {
        // No port pair to send to: the stream could never reach the client.
        VLOG(kLogAlways, "UDP transport without a valid client_port (%d)\n", transport->clientPortMin);
        return -1;
    }
    sockaddr_in destination{};
    destination.sin_family = AF_INET;
    destination.sin_addr = client->peer.sin_addr;
    destination.sin_port = htons(static_cast<uint16_t>(transport->clientPortMin));
    if (Rtsp_Setup_Transport(client, track, &destination) != 0) {
        VLOG(kLogAlways, "Init RTP failed in setup stream, so reply RTSP_UNSUPPORT_TRANSPORT\n");
        return -1;
    }
    RtpSession &session = priv->sessions[track];
    if (session.payloadType == 26)
        session.maxPayload -= kRtpJpegHeaderSize;
    session.ssrc = static_cast<uint32_t>(random());
    if (client->eRtspProtocol == RTSP_PROTOCOL_RTP_UDP) {
        reply.append("Transport: RTP/AVP;unicast;client_port=%d-%d;server_port=%d-%d", transport->clientPortMin,
                     transport->clientPortMin + 1, session.serverRtpPort, session.serverRtpPort + 1);
    } else {
        session.maxPayload = kRtpMaxPayload;
        reply.append("Transport: RTP/AVP/TCP;interleaved=%d-%d", 2 * track, 2 * track + 1);
    }
    return 0;
}

void apply_query_item(ClientNode *client, std::string_view item)
{
    std::size_t equals = item.find('=');
    if (equals == std::string_view::npos)
        return;
    char name[32], value[64];
    std::snprintf(name, sizeof name, "%.*s", static_cast<int>(std::min<std::size_t>(equals, 31)), item.data());
    std::string_view v = item.substr(equals + 1);
    std::snprintf(value, sizeof value, "%.*s", static_cast<int>(std::min<std::size_t>(v.size(), 63)), v.data());
    StreamTrack &track = client->tracks[0];
    auto is = [&](const char *word) { return strcasecmp(name, word) == 0; };
    if (is("codec")) {
        copy_string_bounded(track.codecName, sizeof track.codecName, value);
    } else if (is("resolution")) {
        std::sscanf(value, "%dx%d", &track.width, &track.height);
    } else if (is("quality")) {
        copy_string_bounded(track.quality, sizeof track.quality, value);
    } else if (is("bitrate")) {
        track.bitrate = std::atoi(value);
    } else if (is("fps")) {
        track.fps = std::atoi(value);
    } else if (is("gop")) {
        track.gop = std::atoi(value);
    } else if (is("profile")) {
        track.profile = std::atoi(value);
    } else if (is("audio")) {
        if (strcasecmp(value, "off") == 0 || strcasecmp(value, "no") == 0)
            client->audioWanted = 0;
        else if (strcasecmp(value, "on") == 0 || strcasecmp(value, "yes") == 0)
            client->audioWanted = 1;
    } else if (is("transportmode")) {
        client->eConnectionType =
            strcasecmp(value, "mcast") == 0 ? RTSP_CONNECTION_MULTICAST : RTSP_CONNECTION_UNICAST;
    }
}

} // namespace

int Rtsp_Multicast_Viewers(const StreamInfo *info, int profile_index)
{
    if (info == nullptr || profile_index < 0 || profile_index >= kStreamProfileMax)
        return 0;
    return std::atomic_ref<uint16_t>(const_cast<StreamInfo *>(info)->multicastCount[profile_index]).load();
}

int Rtsp_Parse_Media_Query(ClientNode *client, const char *path)
{
    std::string_view text(path);
    std::size_t separator = text.find('?');
    if (separator == std::string_view::npos)
        separator = text.find('&');
    if (separator != std::string_view::npos && text.size() > separator + 1) {
        client->videoWanted = 0;
        client->audioWanted = 0;
        client->videoTrackIndex = 0;
        std::snprintf(client->mediaName, sizeof client->mediaName, "%.*s",
                      static_cast<int>(std::min<std::size_t>(separator, sizeof client->mediaName - 1)), path);
        std::string_view query = text.substr(separator + 1);
        while (!query.empty()) {
            std::size_t end = query.find('&');
            apply_query_item(client, query.substr(0, end));
            if (end == std::string_view::npos)
                break;
            query.remove_prefix(end + 1);
        }
    } else {
        std::snprintf(client->mediaName, sizeof client->mediaName, "%s", path);
    }
    if (client->mediaName[0] == '\0') {
        Rtsp_Set_Error(client, 503);
        return -1;
    }
    return 0;
}

int Rtsp_Select_Playback(ClientNode *client)
{
    if (std::strncmp(client->mediaName, "file/", 5) != 0 || client->profile == nullptr) {
        Rtsp_Set_Error(client, 503);
        return -1;
    }
    client->serviceKind = RTSP_SERVICE_PLAYBACK;
    client->eConnectionType = RTSP_CONNECTION_UNICAST;
    const StreamProfile *profile = client->profile;
    client->trackCount = 0;
    if (profile->video.codecId != 0) {
        client->videoTrackIndex = client->trackCount;
        client->tracks[client->trackCount++] = profile->video;
        client->videoWanted = 1;
    }
    // The file's audio goes only to a client that sets its track up: a recording's audio
    // comes with its video, and a client without the track would be sent it anyway.
    client->audioWanted = 0;
    if (profile->audio.codecId != 0 && profile->audioOn) {
        client->audioTrackIndex = client->trackCount;
        client->tracks[client->trackCount++] = profile->audio;
    }
    return 0;
}

int Rtsp_Select_Service(ClientNode *client)
{
    if (std::strcmp(client->mediaName, "unicast.mp4") == 0) {
        client->serviceKind = RTSP_SERVICE_SPECIFIC;
        client->eConnectionType = RTSP_CONNECTION_UNICAST;
        return 0;
    }
    if (std::strcmp(client->mediaName, "multicast") == 0) {
        client->serviceKind = RTSP_SERVICE_SPECIFIC;
        client->eConnectionType = RTSP_CONNECTION_MULTICAST;
        return 0;
    }
    StreamInfo *info = client->tInfo;
    int count = 0;
    if (info != nullptr) {
        std::lock_guard record_lock(g_profileRecordMutex); // a reload may change the count
        count = std::clamp(info->profileCount, 0, kStreamConfiguredProfileMax);
    }
    for (int i = 0; i < count; ++i) {
        // Another profile's record may be rewritten by a configuration reload meanwhile.
        std::lock_guard record_lock(g_profileRecordMutex);
        StreamProfile &profile = info->profiles[i];
        if (std::strncmp(profile.accessName, client->mediaName, sizeof profile.accessName) != 0)
            continue;
        if (!profile.acceptStreaming) {
            VLOG(kLogAlways, "Request profile%d is Not open service\n", i);
            Rtsp_Set_Error(client, 403);
            return -1;
        }
        client->serviceKind = RTSP_SERVICE_PROFILE;
        client->profileIndex = static_cast<int16_t>(i);
        client->trackCount = 0;
        if (profile.video.codecName[0] != '\0') {
            client->videoTrackIndex = client->trackCount;
            client->tracks[client->trackCount++] = profile.video;
        }
        if (profile.audio.codecName[0] != '\0' && profile.audio.codecId != 0 && profile.audioOn) {
            client->audioTrackIndex = client->trackCount;
            client->tracks[client->trackCount++] = profile.audio;
        } else {
            client->audioWanted = 0;
        }
        return 0;
    }
    return Rtsp_Select_Playback(client);
}

int Rtsp_Command_Describe(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header)
{
    std::size_t start = reply.length;
    char path[kPathSize];
    url_path(url, path);
    if (Rtsp_Parse_Media_Query(client, path) != 0 || Rtsp_Select_Service(client) != 0)
        return Rtsp_Reply_Error(client, reply);
    // The described profile's own login: the connection may have been routed to another
    // profile, or to none, than the one the URL names in the end.
    if (client->serviceKind == RTSP_SERVICE_PROFILE && client->tInfo != nullptr) {
        bool allowed;
        {
            std::lock_guard record_lock(g_profileRecordMutex);
            allowed = Rtsp_Check_Auth(client->tInfo, &client->tInfo->profiles[client->profileIndex], header);
        }
        if (!allowed)
            return Rtsp_Reply_Unauthorized(client, reply);
    }
    if (client->serviceKind == RTSP_SERVICE_SPECIFIC && client->trackCount == 0)
        return reply_error(client, reply, 503); // a specific service without a profile has nothing to describe
    char sdp[kRtspDescriptionSize];
    int length = Rtsp_Describe_Sdp(client, sdp, sizeof sdp - 2);
    if (length <= 0)
        return reply_error(client, reply, 500);
    std::memcpy(sdp + length, "\r\n", 3);
    length += 2;
    Rtsp_Reply_Header(client, reply, 200);
    reply.append("Content-base: %s/\r\nContent-Type: application/sdp\r\nContent-Length: %d\r\n\r\n",
                 echoed_url(url).c_str(), length);
    reply.append_text(std::string_view(sdp, static_cast<std::size_t>(length)));
    client->eRtspState = RTSP_STATE_DESCRIBED;
    return static_cast<int>(reply.length - start);
}

int Rtsp_Command_Setup(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header)
{
    std::size_t start = reply.length;
    auto *priv = private_of(client);
    StreamInfo *info = client->tInfo;
    if (info == nullptr)
        return reply_error(client, reply, 500);
    int limit = stream_client_limit(info);
    ViewerClaim place(client, limit);
    if (!place.held()) {
        VLOG(kLogAlways, "Maximum setup clients: %d\n", limit);
        return reply_error(client, reply, 453);
    }
    // A SETUP that names a session joins the one this connection was given; a session id
    // the server never issued is not found.
    if (header.session[0] != '\0' && !session_matches(client, header))
        return reply_error(client, reply, 454);
    // The tracks to set up are those a DESCRIBE on this connection gave: before one (or on
    // a connection no profile has taken in yet) there is nothing to set up.
    if (priv == nullptr || client->trackCount <= 0) {
        VLOG(0, "SETUP before DESCRIBE\n");
        return reply_error(client, reply, 455);
    }
    char path[kPathSize];
    url_path(url, path);
    int track = -1;
    for (int i = 0; i < client->trackCount && i < 2 && track < 0; ++i) {
        char exact[kPathSize + 32], word[32];
        std::snprintf(exact, sizeof exact, "%s/trackID=%d", client->mediaName, i);
        std::snprintf(word, sizeof word, "trackID=%d", i);
        if (std::strcmp(path, exact) == 0 || std::strstr(path, word) != nullptr)
            track = i;
    }
    if (track < 0)
        return reply_error(client, reply, 503);
    if (track == 0)
        client->videoWanted = 1;
    else
        client->audioWanted = 1;
    if (header.session[0] == '\0')
        std::snprintf(priv->sessionId, sizeof priv->sessionId, "%08x%08x", static_cast<unsigned>(random()),
                      static_cast<unsigned>(random()));

    RtspReply transport;
    transport.reset();
    bool multicast = client->eConnectionType == RTSP_CONNECTION_MULTICAST;
    if (multicast) {
        if (!valid_profile_index(client))
            return reply_error(client, reply, 461);
        // The group is set up from a copy of the record (a reload may rewrite it meanwhile);
        // a port chosen here because none was configured goes back into the record, so
        // that later viewers of the group are given the same.
        StreamProfile &record = info->profiles[client->profileIndex];
        StreamProfile profile = stream_profile_snapshot(record);
        // A profile whose multicast is off has no group to give: the transport is refused.
        if (!profile.multicast || profile.multicastGroup == 0) {
            VLOG(kLogAlways, "multicast is off for this profile, so reply RTSP_UNSUPPORT_TRANSPORT\n");
            return reply_error(client, reply, 461);
        }
        const uint16_t video_port = profile.videoPort, audio_port = profile.audioPort;
        if (setup_multicast(client, transport, track, &profile) != 0)
            return reply_error(client, reply, 461);
        if (profile.videoPort != video_port || profile.audioPort != audio_port) {
            std::lock_guard record_lock(g_profileRecordMutex);
            if (profile.videoPort != video_port)
                record.videoPort = profile.videoPort;
            if (profile.audioPort != audio_port)
                record.audioPort = profile.audioPort;
        }
    } else if (setup_unicast(client, transport, track, header) != 0) {
        return reply_error(client, reply, 461);
    }
    Rtsp_Reply_Header(client, reply, 200);
    reply.append("Session: %s;timeout=%d\r\nReconnect: %s\r\n", priv->sessionId, kRtspSessionTimeout, "true");
    reply.append_text(std::string_view(transport.text, transport.length));
    reply.append_text("\r\n\r\n");
    if (!multicast)
        client->eRtspState = RTSP_STATE_READY;
    place.keep();
    return static_cast<int>(reply.length - start);
}

int Rtsp_Play_Info(ClientNode *client, RtspReply &reply, const char *url)
{
    std::size_t start = reply.length;
    auto *priv = private_of(client);
    // A copy: a reload may rewrite a live profile's record meanwhile.
    std::optional<StreamProfile> snapshot;
    if (client->profile != nullptr)
        snapshot = stream_profile_snapshot(*client->profile);
    const StreamProfile *profile = snapshot ? &*snapshot : nullptr;
    if (client->Scale > 0)
        reply.append("Scale: %.1f\r\n", client->Scale);
    float begin = profile != nullptr ? profile->video.playbackStart / 1000000.0f : 0;
    float end = profile != nullptr ? profile->video.playbackEnd : 0;
    reply.append("Range: npt=%.03f-%.03f\r\n", begin, end);
    reply.append_text("RTP-Info: ");
    for (int i = 0; i < client->trackCount && i < 2; ++i) {
        RtpSession &session = priv->sessions[i];
        bool continued = profile != nullptr && (i == 0 ? profile->video.continuation : profile->audio.continuation);
        session.firstPacket = 1;
        session.timestamp = 0;
        if (continued) {
            session.sequence = static_cast<uint16_t>(session.sequence + 3);
            if (i == 1)
                session.sampleCounter = 0;
        } else {
            session.sequence = 0;
        }
        rtp_info_entry(reply, url, i, session.sequence, 0);
    }
    reply.append_text("\r\n");
    return static_cast<int>(reply.length - start);
}

int Rtsp_Command_Play(ClientNode *client, RtspReply &reply, const char *url, const RtspRequestHeader &header)
{
    std::size_t start = reply.length;
    auto *priv = private_of(client);
    if (priv == nullptr || !session_valid_for_state(client, header))
        return reply_error(client, reply, 454);
    bool multicast = client->eConnectionType == RTSP_CONNECTION_MULTICAST;
    if (!multicast) {
        int state = client->eRtspState;
        if (state != RTSP_STATE_READY && state != RTSP_STATE_PAUSED && state != RTSP_STATE_PLAYING)
            return reply_error(client, reply, 455);
        char text[64];
        float asked_scale = 0, range_start = 0;
        bool has_scale = number_after(header.text, "Scale:", &asked_scale);
        bool has_range = number_after(header.text, "Range: npt=", &range_start);
        // Checked before anything reaches the sources: a refused PLAY changes nothing.
        if (has_range && !range_start_valid(client, range_start)) {
            VLOG(kLogAlways, "PLAY range start %f lies outside the stream: refused\n", static_cast<double>(range_start));
            return reply_error(client, reply, 457);
        }
        if (std::optional<float> scale = has_scale ? play_scale(asked_scale) : std::nullopt) {
            client->Scale = *scale;
            std::snprintf(text, sizeof text, "Scale=%.03f", *scale);
            source_command(client, text, true, true);
            ProfileThread *thread = client->thread;
            if (*scale == 1.0f && thread != nullptr && thread->source != nullptr && thread->source->Position != nullptr) {
                std::snprintf(text, sizeof text, "NPT=%.03f", thread->source->Position(thread->sourceData) / 1000.0);
                source_command(client, text, false, true);
            }
        }
        if (has_range) {
            client->rangeStart = range_start;
            std::snprintf(text, sizeof text, "NPT=%.03f", range_start);
            source_command(client, text, true, true);
        }
        if (state == RTSP_STATE_PAUSED)
            source_command(client, "ResumeFromPause", true, true);
        if (state == RTSP_STATE_PLAYING) {
            Rtsp_Reply_Header(client, reply, 200);
            Rtsp_Play_Info(client, reply, url);
            reply.append_text("\r\n");
            return static_cast<int>(reply.length - start);
        }
    }
    Rtsp_Reply_Header(client, reply, 200);
    reply.append("Session: %s;timeout=%d\r\n", priv->sessionId, kRtspSessionTimeout);
    char path[kPathSize];
    url_path(url, path);
    if (std::strcmp(path, client->mediaName) != 0) {
        Rtsp_Play_Info(client, reply, url);
    } else {
        reply.append_text("RTP-Info: ");
        for (int i = 0; i < client->trackCount && i < 2; ++i) {
            RtpSession &session = priv->sessions[i];
            session.sequence = 0;
            session.timestamp = 0;
            session.firstPacket = 1;
            rtp_info_entry(reply, url, i, 0, 0);
        }
        reply.append_text("\r\n");
    }
    reply.append_text("\r\n");
    if (multicast && valid_profile_index(client)) {
        // One count per viewer, however often it sends PLAY.
        std::lock_guard lock(multicast_mutex);
        if (!client->multicastViewer) {
            auto count = viewer_count(client->tInfo, client->profileIndex);
            count.store(static_cast<uint16_t>(count.load() + 1));
            client->multicastViewer = 1;
        }
    }
    client->eRtspState = RTSP_STATE_PLAYING;
    client->start_to_sen = 1;
    client->wait_KeyFrame = 1;
    return static_cast<int>(reply.length - start);
}

int Rtsp_Command_Pause(ClientNode *client, RtspReply &reply, const char *, const RtspRequestHeader &header)
{
    std::size_t start = reply.length;
    auto *priv = private_of(client);
    if (priv == nullptr || !session_valid_for_state(client, header))
        return reply_error(client, reply, 454);
    if (client->eRtspState != RTSP_STATE_PLAYING)
        return reply_error(client, reply, 455);
    Rtsp_Reply_Header(client, reply, 200);
    reply.append("Session: %s\r\n\r\n", priv->sessionId);
    client->eRtspState = RTSP_STATE_PAUSED;
    client->start_to_sen = 0;
    client->videoUnderWay = 0;
    return static_cast<int>(reply.length - start);
}

int Rtsp_Command_Teardown(ClientNode *client, RtspReply &reply, const char *, const RtspRequestHeader &header)
{
    std::size_t start = reply.length;
    auto *priv = private_of(client);
    if (priv == nullptr || !session_matches(client, header))
        return reply_error(client, reply, 454);
    client->eRtspState = RTSP_STATE_TEARDOWN;
    client->start_to_sen = 0;
    client->videoUnderWay = 0;
    Rtsp_Reply_Header(client, reply, 200);
    reply.append("Session: %.31s\r\n\r\n", priv->sessionId);
    Rtsp_Multicast_Leave(client);
    // Every track's sockets: a client may have set up one track over UDP and the other
    // interleaved, and its protocol names only the last SETUP.
    for (RtpSession &session : priv->sessions)
        rtp_session_close(&session);
    stream_viewer_release(client); // the session is over: its place is free for another
    return static_cast<int>(reply.length - start);
}

void Rtsp_Multicast_Leave(ClientNode *client)
{
    auto *priv = client != nullptr ? private_of(client) : nullptr;
    if (priv == nullptr || client->eConnectionType != RTSP_CONNECTION_MULTICAST)
        return;
    std::lock_guard lock(multicast_mutex);
    if (client->multicastViewer && valid_profile_index(client)) {
        auto count = viewer_count(client->tInfo, client->profileIndex);
        if (count.load() > 0)
            count.store(static_cast<uint16_t>(count.load() - 1));
        client->multicastViewer = 0;
    }
    if (!feeds_group(client) || client->thread == nullptr)
        return;
    // The group's sessions pass to another multicast client of the profile, a playing one
    // first, which feeds the group from now on.
    ClientNode *heir = nullptr;
    for (ClientNode *other = client->thread->clients; other != nullptr; other = other->next) {
        if (other == client || other->tdata == nullptr || other->eConnectionType != RTSP_CONNECTION_MULTICAST ||
            other->profileIndex != client->profileIndex || !other->multicastFollower)
            continue;
        if (heir == nullptr || (other->multicastViewer && !heir->multicastViewer))
            heir = other;
    }
    if (heir == nullptr)
        return; // the last viewer: the caller closes the group's sessions
    auto *heir_priv = private_of(heir);
    for (int i = 0; i < 2; ++i) {
        rtp_session_close(&heir_priv->sessions[i]);
        heir_priv->sessions[i] = priv->sessions[i];
        priv->sessions[i].rtpFd = -1;
        priv->sessions[i].rtcpFd = -1;
    }
    heir->multicastFollower = 0;
    heir->eRtspProtocol = RTSP_PROTOCOL_RTP_UDP;
    heir->lastSenderReport = client->lastSenderReport;
    // It goes on where the feeder stopped: no wait for a key frame the group already had.
    heir->wait_KeyFrame = client->wait_KeyFrame;
    heir->dropFlag = client->dropFlag;
    for (RtpSession &session : heir_priv->sessions)
        session.rtcpSource = heir->peer.sin_addr;
    client->multicastFollower = 1;
    VLOG(0, "multicast group of profile %d passes to client %p\n", client->profileIndex, static_cast<void *>(heir));
}
