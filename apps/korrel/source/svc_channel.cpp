/*
 * Takes a channel from closed to ready for START and then judges in each round whether it has data
 * or has gone silent. Connecting closes the old socket, reaches the peer and sends the request;
 * video also waits for a codec reply, audio does not. The stall rule rests on last_data and
 * timeouts, which connecting and the readiness check both update. All of this runs on the caller's
 * thread, so its waits hold that thread up.
 */
#include "svc_channel.h"

#include "korrel_log.h"
#include "svc_link.h"
#include "svc_profile_file.h"
#include "svc_protocol.h"
#include "svc_source.h"

#include "camera_root.h"
#include "unix_socket.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>
#include <thread>

namespace {

constexpr int kReceiveBuffer = 65535;
constexpr int kVideoStallLimit = 20; // silent periods in a row before the reboot
constexpr int kAudioStallLimit = 3;  // silent periods before a quiet audio channel is closed
constexpr int kCodecFirstWaitMs = 5000;
constexpr int kCodecPieceWaitMs = 100;
constexpr int kCodecReplyMax = 1024;

// Sends the stream request and reads the codec reply. 0, or -1 when the request failed.
int stream_request(SvcSource *s, SvcChannel &channel, const std::string &text)
{
    s->snapshot_request = svc_snapshot_request(text);
    std::string request = svc_stream_request(text);
    MEDIA_LOG("Send Msg:%s(len=%zu)", request.c_str(), request.size());
    int fd = channel.fd.get();
    if (svc_send(fd, request.data(), request.size()) <= 0) {
        MEDIA_LOG("Send message fail");
        return -1;
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    if (svc_send(fd, "CODEC", 5) != 5)
        return -1;
    std::string reply;
    int wait_ms = kCodecFirstWaitMs;
    // The reply is taken to be complete when a pause follows it: the first piece may take 5
    // seconds, after which 100 ms of silence or 1,024 bytes end it.
    while (reply.size() < kCodecReplyMax) {
        pollfd p{fd, POLLIN, 0};
        int r = poll(&p, 1, wait_ms);
        if (r == 0) {
            if (reply.empty())
                return -1;
            break;
        }
        char buf[kCodecReplyMax];
        // A poll error and a peer that closes both end in failure, even when part of the reply has
        // arrived.
        ssize_t n = r > 0 ? recv(fd, buf, kCodecReplyMax - reply.size(), 0) : -1;
        if (n <= 0) {
            MEDIA_LOG("fail to recv data, ret=%zd, %s", n, std::strerror(errno));
            return -1;
        }
        reply.append(buf, static_cast<std::size_t>(n));
        wait_ms = kCodecPieceWaitMs;
    }
    channel.codec_reply = reply.c_str(); // up to its NUL
    std::string request_text = text;
    if (svc_parse_codec_reply(channel.codec_reply.c_str(), request_text.c_str(), channel.owner->profile,
                              channel.codec_name) != 0) {
        MEDIA_LOG("codec reply without a frame rate: %s", channel.codec_reply.c_str());
        return -1;
    }
    channel.codec_valid = 1;
    return 0;
}

// The terminating NUL is part of the message: for source 2 the text has 38 characters and 39 bytes
// must go out.
int audio_request(SvcChannel &channel)
{
    char request[64];
    int length = std::snprintf(request, sizeof request, "<asource>%d</asource><Silent>1</Silent>", channel.number);
    if (svc_send(channel.fd.get(), request, static_cast<std::size_t>(length) + 1) != length + 1) {
        MEDIA_LOG("Send '%s' message fail audio sck='%s', source_device=%d", request, channel.socket_path.c_str(),
                  channel.number);
        return -1;
    }
    VLOG(2, "connect to audio '%s' source_device=%d ok\n", request, channel.number);
    return 0;
}

} // namespace

// The owner stays set, so the channel can be connected again later. On a closed channel only the
// old codec reply is dropped.
void svc_disconnect(SvcChannel &channel)
{
    if (channel.fd.valid()) {
        svc_send(channel.fd.get(), "QUIT", 4);
        channel.fd.reset();
    }
    channel.codec_reply.clear();
}

int svc_connect_channel(SvcChannel &channel, int attempts)
{
    channel.fd.reset();
    if (!channel.owner)
        return -1;
    // Set before anything below can fail, because svc_fill_fdset spaces its audio retries by this
    // time.
    channel.last_data = svc_now();
    std::string profile_text;
    if (channel.kind == 0) {
        profile_text = svc_current_profile_text(channel.owner);
        if (profile_text.empty())
            return 0;
    }
    std::string path = camera_socket_path(channel.socket_path);
    int fd = -1;
    // The default 50 attempts have 49 pauses between them, about 4.9 seconds in all; a single
    // attempt does not sleep.
    for (int i = 0; i < attempts; ++i) {
        fd = unix_socket_connect(path.c_str());
        if (fd > 0)
            break;
        fd = -1;
        if (i + 1 < attempts)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (fd < 0) {
        MEDIA_LOG("initial media source '%s' failed ...", channel.socket_path.c_str());
        return 0;
    }
    channel.fd.reset(fd);
    set_receive_buffer_size(fd, kReceiveBuffer);
    // Transfers poll first and then read or write; non-blocking mode keeps a false wake-up from
    // hanging them.
    set_nonblocking(fd);
    channel.expected_sequence = 0;
    int sent = channel.kind == 0 ? stream_request(channel.owner, channel, profile_text) : audio_request(channel);
    if (sent != 0) {
        MEDIA_LOG("connect to %s failed", channel.socket_path.c_str());
        channel.fd.reset();
        return -1;
    }
    // Cleared only once the request has gone through, so failed attempts leave the stall count as
    // it was.
    channel.timeouts = 0;
    return 1;
}

// The result of the connect is not passed on: a failure leaves the owner set and the descriptor
// closed, which is the state svc_fill_fdset looks for when it retries audio.
void svc_connect_audio(SvcSource *s, int attempts)
{
    StreamProfileInfo *p = s->profile;
    SvcChannel &audio = s->channel[1];
    if (p->audio) {
        audio.owner = s;
        audio.number = p->audio_source;
        svc_connect_channel(audio, attempts);
    } else {
        svc_disconnect(audio);
        audio.owner = nullptr;
    }
}

// Has side effects beyond the answer: data clears the stall count, and silence longer than
// kSvcStallSeconds adds one to it.
bool svc_channel_ready(SvcSource *s, SvcChannel &channel, std::span<const pollfd> ready)
{
    if (!channel.owner || !channel.fd.valid())
        return false;
    if (media_source_fd_ready(ready, channel.fd.get())) {
        channel.timeouts = 0;
        channel.last_data = svc_now();
        return true;
    }
    time_t t = svc_now();
    if (t - channel.last_data <= kSvcStallSeconds)
        return false;
    char when[32] = "";
    tm local{};
    time_t last = channel.last_data;
    if (localtime_r(&last, &local))
        asctime_r(&local, when);
    // asctime_r ends its text with a newline, which would break the log line.
    when[strcspn(when, "\n")] = '\0';
    // Starts a new period, so one long silence counts once per period and not once per round.
    channel.last_data = t;
    ++channel.timeouts;
    MEDIA_LOG("%s profile=%d media source timeout: %s, timeout count: %d", channel.socket_path.c_str(),
              s->profile->index, when, channel.timeouts);
    if (channel.kind == 1) {
        // A quiet microphone must not restart the camera: close the audio channel and
        // let a later round connect it again while video goes on.
        if (channel.timeouts >= kAudioStallLimit) {
            MEDIA_LOG("audio source %d silent, reconnecting", channel.number);
            // last_data was set just above, so the reconnect waits for another full period.
            svc_disconnect(channel);
            channel.timeouts = 0;
        }
        return false;
    }
    // Twenty silent periods are tolerated and the 21st reboots.
    if (channel.timeouts > kVideoStallLimit) {
        MEDIA_LOG("media source timeout is too many times, so reboot. please fix the bug");
        svc_reboot();
        // Matters when a replaced hook returns: the count then starts over.
        channel.timeouts = 0;
    }
    return false;
}

