// The "stream" thread: registers the stream sources and protocols, reads the stream
// configuration, publishes the capture file, signals readiness to the main thread, opens
// the listening and hand-over sockets and runs the connection intake.
#include "stream/stream.h"

#include "camera_log.h"
#include "camera_root.h"
#include "fdipc.h"
#include "http.h"
#include "protocol_rtsp.h"
#include "stream_cgi_server.h"
#include "stream_config.h"
#include "stream_files.h"
#include "stream_intake.h"
#include "stream_live_source.h"
#include "stream_modules.h"
#include "stream_profile.h"
#include "stream_registry.h"
#include "stream_server.h"
#include "stream_source_avi.h"
#include "stream_source_mp4.h"
#include "stream_state.h"

#include <csignal>
#include <cstdlib>
#include <ctime>
#include <cstdio>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/prctl.h>
#include <sys/random.h>
#include <unistd.h>

std::atomic<int> g_streamInitDone{0};
pthread_t g_mainThread;

namespace {

constexpr const char *kDeviceConf = "/etc/device.conf";
constexpr const char *kPasswordFile = "/var/auth/secret.passwd";

void Stream_Tunnel_Init(StreamInfo *info)
{
    char rel[64];
    std::snprintf(rel, sizeof rel, "/tmp/%s", "unicast");
    std::string path = camera_socket_path(rel);
    if (fdipc_server_init(&info->handover, path.c_str()) == 1)
        VLOG(0, "RTSP Over HTTP Tunneling for stream started.\n");
}

// Session ids, SDP origins and SSRCs are drawn with random(): seeded from the system's
// entropy once per start, so that no two cameras, nor two starts of one, answer alike.
void Stream_Seed_Random()
{
    unsigned seed = 0;
    if (getrandom(&seed, sizeof seed, 0) != static_cast<ssize_t>(sizeof seed))
        seed = static_cast<unsigned>(time(nullptr)) ^ (static_cast<unsigned>(getpid()) << 16);
    srandom(seed);
}

// The password file holds the users' passwords in base64: readable by others, any local
// user has them. Said once at start.
void warn_if_password_file_open(const StreamInfo *info)
{
    std::string path = camera_path(info->passwordFile);
    struct stat status {};
    if (stat(path.c_str(), &status) == 0 && (status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
        VLOG(kLogAlways, "warning: password file %s is open to other users (mode %03o): chmod 600 it\n", path.c_str(),
             static_cast<unsigned>(status.st_mode & 0777));
}

} // namespace

void *Stream_Thread(void *argument)
{
    prctl(PR_SET_NAME, "stream", 0, 0, 0);
    if (argument == nullptr)
        return nullptr;
    StreamInfo *info = &g_streamInfo;
    *info = *static_cast<StreamInfo *>(argument);
    std::snprintf(info->passwordFile, sizeof info->passwordFile, "%s", kPasswordFile);
    info->handover.fd = -1;

    Stream_Seed_Random();
    Source_Register_All();
    Stream_Server_Default(info);
    Protocol_Register_All();

    std::string config = camera_path(kDeviceConf);
    if (stream_config_read(info, config.c_str()) != 0) {
        VLOG(kLogAlways, "Parse Config file Error: %s\n", config.c_str());
        return nullptr;
    }
    warn_if_password_file_open(info);
    Stream_Server_Alloc_Clients(info);
    {
        std::lock_guard<std::mutex> lock(g_streamConfigMutex);
        Stream_SetCaptureInfo(info);
    }

    g_streamInitDone = 1;
    pthread_kill(g_mainThread, SIGCONT);

    {
        std::lock_guard<std::mutex> lock(g_streamConfigMutex);
        Stream_Server_Open_All(info);
    }
    Stream_Tunnel_Init(info);
    Protocol_Init_All(info);
    if (info->update_socket_path != nullptr && info->update_socket_path[0] != '\0')
        Stream_Cgi_Start(info->update_socket_path);

    Stream_Server_Loop(info);
    Stream_Server_Close_All(info);
    fdipc_server_close(&info->handover);
    return nullptr;
}

namespace {

// Ends the viewers of a profile whose authentication a reload switched on: they were let
// in without credentials. Their connections are shut down under the profile's mutex; the
// profile thread then finds them closed and removes them, and their clients are asked to
// log in when they come back. The number ended.
int end_viewers_without_login(int index)
{
    std::lock_guard<std::mutex> lock(profileMutex[index]);
    ProfileThread *thread = g_profileThread[index];
    return Stream_End_Viewers(thread);
}

} // namespace

void Stream_Reload()
{
    // What the records held before the reload, read under the record lock: a live change
    // of a running profile (its own thread) rewrites them too.
    bool was_on[kStreamConfiguredProfileMax];
    {
        std::lock_guard<std::mutex> record(g_profileRecordMutex);
        for (int n = 0; n < kStreamConfiguredProfileMax; ++n)
            was_on[n] = g_streamInfo.profiles[n].authentication != 0;
    }
    std::string config = camera_path(kDeviceConf);
    if (stream_config_reload(&g_streamInfo, config.c_str()) != 0) {
        VLOG(kLogAlways, "Parse Config file Error: %s: the configuration in use stays\n", config.c_str());
        return;
    }
    for (int n = 0; n < kStreamConfiguredProfileMax; ++n) {
        bool now_on;
        {
            std::lock_guard<std::mutex> record(g_profileRecordMutex);
            now_on = g_streamInfo.profiles[n].authentication != 0;
        }
        if (was_on[n] || !now_on)
            continue;
        int ended = end_viewers_without_login(n);
        VLOG(kLogAlways, "authentication switched on for profile %d: %d viewer(s) without login ended\n", n, ended);
    }
}


void Protocol_Register_All()
{
    Protocol_Register(&rtsp_protocol);
    Protocol_Register(&http_protocol);
}

void Source_Register_All()
{
    Source_Register(&live_stream_source);
    Source_Register(&avi_source);
    Source_Register(&mp4_source);
}
