// The "stream" thread. Until the stream server runs here, the thread performs only its
// start-up handshake: it reads the stream configuration from "/etc/device.conf" (under
// the camera root), sets the initialised flag and wakes the main thread with SIGCONT.
// When the configuration cannot be read it ends without signalling, so start-up fails.
#include "stream.h"

#include "camera_root.h"
#include "cfg.h"
#include "video/videod_log.h"

#include <csignal>
#include <unistd.h>

std::atomic<int> g_streamInitDone{0};
pthread_t g_mainThread;

namespace {

StreamInfo stream_info;

int read_stream_configuration()
{
    std::string path = camera_path("/etc/device.conf");
    cfg_node *handle = cfg_init(path.c_str());
    if (handle == nullptr) {
        VLOG(kLogAlways, "cfg_init %s !!\n", path.c_str());
        return -1;
    }
    int result = cfg_find_param_node(handle, "root") != nullptr ? 0 : -1;
    if (result != 0)
        VLOG(kLogAlways, "#Error: unable to find root\n");
    cfg_deinit(handle);
    return result;
}

} // namespace

void *Stream_Thread(void *info)
{
    stream_info = *static_cast<StreamInfo *>(info);
    if (read_stream_configuration() != 0)
        return nullptr;
    g_streamInitDone = 1;
    pthread_kill(g_mainThread, SIGCONT);
    for (;;)
        pause();
    return nullptr;
}

void Stream_Reload() { read_stream_configuration(); }

void Stream_Resend_Events() {}
