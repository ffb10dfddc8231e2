/*
 * Listens on a local socket and applies each message it receives to the running stream server. One
 * thread accepts a connection, checks who is at the other end, collects the text and applies it
 * before it accepts the next. Changes go into the shared g_streamInfo or, for a running profile,
 * wait as a pending record for its thread; profile changes are also saved to a file. Where locks
 * are nested here, the order is g_streamConfigMutex, then the profile's mutex, then
 * g_profileRecordMutex.
 */
#include "stream_cgi_server.h"

#include "stream_cgi.h"
#include "stream_clock.h"
#include "stream_config.h"
#include "stream_files.h"
#include "stream_profile.h"
#include "stream_profile_update.h"
#include "stream_state.h"

#include "camera_log.h"
#include "camera_root.h"
#include "cfg.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kReadDeadlineMs = 2000;
constexpr int kAcceptErrorPauseMs = 100;
constexpr const char *kDeviceConf = "/etc/device.conf";

// Only the daemon's own user and root may change the stream server.
bool peer_allowed(int fd)
{
    ucred peer{};
    socklen_t length = sizeof peer;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0) {
        VLOG(kLogAlways, "profile update: peer unknown (%s): closed\n", std::strerror(errno));
        return false;
    }
    if (peer.uid == 0 || peer.uid == geteuid())
        return true;
    VLOG(kLogAlways, "profile update from uid %u (pid %d) refused: closed\n", static_cast<unsigned>(peer.uid),
         static_cast<int>(peer.pid));
    return false;
}

void apply_server_items(const ProfileUpdateServerItems &items)
{
    if (items.rtspPort) {
        Stream_Profile_MarkRestart();
        std::lock_guard<std::mutex> config(g_streamConfigMutex);
        StreamServer &server = g_streamInfo.servers[0];
        server.port = *items.rtspPort;
        // Port and flag are set under one lock, so that a reader holding it never sees the new
        // flag with the old port.
        server.reopen = 1;
        VLOG(kLogAlways, "profile update: RTSP port %d\n", server.port);
    }
    if (items.rtpStart || items.rtpEnd) {
        RtpPortRange range;
        {
            std::lock_guard<std::mutex> ports(g_rtpPortMutex);
            range = stream_cgi_rtp_range({g_streamInfo.rtpPortStart, g_streamInfo.rtpPortEnd}, items);
            g_streamInfo.rtpPortStart = range.start;
            g_streamInfo.rtpPortEnd = range.end;
            // The old next port may lie outside the new range: after a move from 5000-6000 to
            // 7000-8000, handing out must go on from 7000.
            g_streamInfo.rtpPortNext = range.start;
        }
        VLOG(kLogAlways, "profile update: RTP %d-%d\n", range.start, range.end);
        Stream_Profile_MarkRestart();
    }
}

int configured_profiles()
{
    std::lock_guard<std::mutex> config(g_streamConfigMutex);
    // The clamp keeps the count within the tables indexed with it. The lock is released on return,
    // so the caller can take a profile's mutex without holding it.
    return std::clamp(g_streamInfo.profileCount, 0, kStreamConfiguredProfileMax);
}

// Every profile of the audio source takes the new codec. A running one restarts: its audio
// source keeps sending the old codec, which its description and packetiser no longer match.
void apply_audio_part(const ProfileUpdateAudio &audio)
{
    // Bit n stands for profile n: changes in profiles 0 and 2 give 5.
    unsigned changed = 0;
    for (int n = 0; n < configured_profiles(); ++n) {
        StreamProfile saved;
        {
            std::lock_guard<std::mutex> lock(profileMutex[n]);
            std::lock_guard<std::mutex> record(g_profileRecordMutex);
            if (!stream_cgi_apply_audio_codec(n, &g_streamInfo.profiles[n], audio))
                continue;
            // A change waiting for the profile's thread carries the record's other settings:
            // it must not put the old codec back.
            if (ProfileThread *thread = g_profileThread[n]; thread != nullptr && thread->ptModifiedInfo != nullptr)
                thread->ptModifiedInfo->audio = g_streamInfo.profiles[n].audio;
            saved = g_streamInfo.profiles[n];
        }
        save_profile_file(n, &saved);
        changed |= 1u << n;
    }
    if (changed != 0)
        Stream_Profile_MarkRestart_Some(changed);
}

// The audio source named `name` in the device configuration, read afresh under the lock
// that configuration reads hold.
std::optional<int32_t> lookup_audio_source(const char *name)
{
    std::string path = camera_path(kDeviceConf);
    std::lock_guard<std::mutex> config(g_streamConfigMutex);
    cfg_node *handle = cfg_init(path.c_str());
    if (handle == nullptr) {
        VLOG(kLogAlways, "cfg_init %s !!\n", path.c_str());
        return std::nullopt;
    }
    cfg_node *root = cfg_find_param_node(handle, "root");
    if (root == nullptr) {
        VLOG(kLogAlways, "#Error: unable to find root\n");
        cfg_deinit(handle);
        return std::nullopt;
    }
    int source = stream_config_audio_source(root, name);
    cfg_deinit(handle);
    return source;
}

void apply_profile_part(const char *message)
{
    int index = stream_cgi_profile_index(message);
    if (index < 0) {
        VLOG(kLogAlways, "ptModifiedInfo = NULL %d\n", index);
        return;
    }
    // The copy starts from a change still waiting for the profile's thread, so that
    // updates that follow each other quickly add up.
    auto copy = std::make_unique<StreamProfile>();
    {
        std::lock_guard<std::mutex> lock(profileMutex[index]);
        std::lock_guard<std::mutex> record(g_profileRecordMutex);
        ProfileThread *thread = g_profileThread[index];
        *copy = thread != nullptr && thread->ptModifiedInfo != nullptr ? *thread->ptModifiedInfo
                                                                       : g_streamInfo.profiles[index];
    }
    // No lock is held here: the lookup takes g_streamConfigMutex itself, and taking it under the
    // profile's mutex would reverse the order used below.
    if (stream_cgi_apply_profile(message, copy.get(), lookup_audio_source) != 0)
        return;
    // Saved before the hand-over, since after release() this function no longer owns the copy and
    // the profile's thread may delete it.
    save_profile_file(index, copy.get());

    // The routing reads the table under the configuration lock: it is taken first.
    std::lock_guard<std::mutex> config(g_streamConfigMutex);
    std::lock_guard<std::mutex> lock(profileMutex[index]);
    if (ProfileThread *thread = g_profileThread[index]; thread != nullptr) {
        // The older waiting change is replaced, not merged, as the copy was started from it. The
        // thread takes and deletes it under the same mutex, so it cannot be freed twice; with none
        // waiting, the delete does nothing.
        delete thread->ptModifiedInfo;
        thread->ptModifiedInfo = copy.release();
        Stream_Wake_Thread(thread);
        return;
    }
    int clients = g_streamTotalClients.load();
    VLOG(kLogAlways, "g_profileThread[%d] is NULL!(%d)\n", index, clients);
    {
        std::lock_guard<std::mutex> record(g_profileRecordMutex);
        g_streamInfo.profiles[index] = *copy;
    }
    if (clients == 0)
        g_streamReloadPending = 1;
}

} // namespace

// Waits with poll and reads without blocking until the sender closes, the time is up or the text
// is too long. The limit covers the whole message: after 1500 of 2000 ms the next wait lasts at
// most 500, so a sender that trickles bytes cannot stretch it.
int Stream_Cgi_Read(int fd, char *buffer, int deadline_ms)
{
    int collected = 0;
    const int64_t deadline = stream_now_ms() + deadline_ms;
    for (;;) {
        int left = static_cast<int>(deadline - stream_now_ms());
        pollfd p{fd, POLLIN, 0};
        int ready = left > 0 ? poll(&p, 1, left) : 0;
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            break; // the deadline: what has come is the message
        // One byte more than the longest message is asked for, which is how a longer one is
        // noticed: 1023 bytes pass, byte 1024 refuses the text. An accepted text thus leaves room
        // for the terminator, at index 1023 at the latest.
        ssize_t n = recv(fd, buffer + collected, static_cast<std::size_t>(kProfileUpdateMax + 1 - collected),
                         MSG_DONTWAIT);
        if (n > 0) {
            collected += static_cast<int>(n);
            if (collected > kProfileUpdateMax) {
                VLOG(kLogAlways, "profile update longer than %d bytes: refused\n", kProfileUpdateMax);
                return -1;
            }
            continue;
        }
        if (n == 0)
            break;
        // Even after poll, a read that must not wait can find nothing; that is no failure.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
            continue;
        // A failed connection drops what had come, so a text cut off by an error is not applied.
        collected = 0;
        break;
    }
    buffer[collected] = '\0';
    if (collected == 0) {
        VLOG(kLogAlways, "Stream: cgi_Process recv error\n");
        return -1;
    }
    return collected;
}

void Stream_Cgi_Apply(const char *message)
{
    VLOG(0, "profile update: %s\n", message);
    apply_server_items(stream_cgi_server_items(message));
    // The presence of asource alone decides, even with an unreadable number. A message with only
    // server-wide items takes the other branch, where the missing index ends it.
    if (std::optional<ProfileUpdateAudio> audio = stream_cgi_audio_items(message))
        apply_audio_part(*audio);
    else
        apply_profile_part(message);
}

void *Cgi_Process(void *argument)
{
    const int listen_fd = static_cast<int>(reinterpret_cast<intptr_t>(argument));
    prctl(PR_SET_NAME, "Cgi_Process", 0, 0, 0);
    pthread_detach(pthread_self());
    VLOG(kLogAlways, "Cgi process waiting for connection\n");
    char message[kProfileUpdateMax + 1];
    while (listen_fd > 0) {
        UniqueFd client(accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC));
        if (!client.valid()) {
            // The listening socket's receive time-out ends a quiet wait; other failures
            // (out of descriptors) are not retried in a tight loop.
            if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                usleep(kAcceptErrorPauseMs * 1000);
            continue;
        }
        if (!peer_allowed(client.get()))
            continue;
        if (Stream_Cgi_Read(client.get(), message, kReadDeadlineMs) > 0)
            Stream_Cgi_Apply(message);
    }
    return nullptr;
}

int Stream_Cgi_Start(const char *path)
{
    int fd = unix_socket_open(path);
    // Descriptor 0 counts as a failure as well, matching the thread's loop, which runs only for
    // one above 0.
    if (fd <= 0) {
        VLOG(kLogAlways, "unix_socket_open %s fail!\n", path);
        return -1;
    }
    // Changes come from the daemon's own user or root only; the peer check holds too.
    chmod(path, 0660);
    VLOG(0, "unix_socket_open %s cgi_fd:%d ok!\n", path, fd);
    pthread_t id;
    // The descriptor travels as a value inside the pointer, so nothing has to outlive this call.
    // Once the thread runs, the socket is left to it; only on failure is it closed here.
    int error = pthread_create(&id, nullptr, Cgi_Process, reinterpret_cast<void *>(static_cast<intptr_t>(fd)));
    if (error != 0) {
        VLOG(kLogAlways, "pthread_create Cgi_Process failed.(%s)\n", std::strerror(error));
        close(fd);
        return -1;
    }
    return 0;
}
