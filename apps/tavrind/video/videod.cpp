// Entry of tavrind: options, daemon, watchdog registration, pid file, configuration,
// the video half, the stream thread's start-up handshake, signals, command loop, stop.
#include "videod.h"

#include "camera_root.h"
#include "stream/stream.h"
#include "long_options.h"
#include "unix_socket.h"

#include "videocomm.h"
#include "videod_config.h"
#include "videod_encoder.h"
#include "camera_log.h"
#include "videod_server.h"
#include "videod_signal.h"
#include "video_platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern "C" {
const char *app_name = "VIDEOD";
}

namespace {

const char kUsage[] = "Usage: videod [-f <config file>]  [-p <pid file>] [-d <debug level (0-5)>]\n";

// Keeps descriptors 0 to 2 open, so that no socket is ever given one of them.
void reserve_standard_descriptors()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (fcntl(fd, F_GETFD) < 0) {
            int null_fd = open("/dev/null", O_RDWR);
            if (null_fd >= 0 && null_fd != fd) {
                dup2(null_fd, fd);
                close(null_fd);
            }
        }
    }
}

// Runs the watchdog script in the background without a shell, so that the camera root
// cannot change what is run. The intermediate child exits at once and is reaped here.
void register_with_watchdog()
{
    std::string script = camera_path("/j/bin/wtd_update.sh");
    pid_t child = fork();
    if (child == 0) {
        if (fork() == 0) {
            execl(script.c_str(), script.c_str(), "add", "/j/bin/tavrind", "/etc/init.d/tavrind", "restart",
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        _exit(0);
    }
    if (child > 0)
        waitpid(child, nullptr, 0);
}

std::string pid_file_path;
std::string config_path;
StreamInfo stream_info;

} // namespace

int videod_write_pid_file(const char *path)
{
    FILE *file = std::fopen(path, "w");
    if (file == nullptr) {
        std::fprintf(stderr, "Can't open %s\n", path);
        return -1;
    }
    std::fprintf(file, "%d\n", static_cast<int>(getpid()));
    fchmod(fileno(file), 0644);
    std::fclose(file);
    return 0;
}

int wait_stream_init()
{
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    timespec timeout{1, 0};
    int budget = 10;
    while (!g_streamInitDone && budget > 0) {
        if (sigtimedwait(&cont, nullptr, &timeout) >= 0 || errno == EINTR)
            continue;
        if (errno == EAGAIN) {
            --budget;
            VLOG(1, "wait_stream_init Timeout, retry: %d\n", budget);
            continue;
        }
        VLOG(kLogAlways, "wait_stream_init sigtimedwait error\n");
        return -1;
    }
    if (g_streamInitDone) {
        VLOG(kLogAlways, "wait_stream_init Success ~~\n");
        return 0;
    }
    VLOG(kLogAlways, "wait_stream_init retry fail\n");
    return -1;
}

int Videod_Initial(VideoContext &video)
{
    VLOG(kLogAlways, "Initial MemMgr object success !!\n");
    VLOG(kLogAlways, "VencMaster_Initial successful !!\n");
    if (video.platform->VideoIn_Initial(&video.videoin_handle, &video) != 0) {
        VLOG(kLogAlways, "VencVideoIn_Initial fail !!\n");
        return -1;
    }
    VLOG(kLogAlways, "VencVideoIn_Initial successful !!\n");
    Videod_Encoder_Register_Codecs(*video.platform);

    int count = video.image_count > 0 ? video.image_count : 0;
    video.view_areas = new ViewArea *[count > 0 ? count : 1]();
    for (int i = 0; i < count; ++i) {
        video.view_areas[i] = new ViewArea{};
        video.view_areas[i]->captured_width = video.capture_width;
        video.view_areas[i]->captured_height = video.capture_height;
    }

    int fd = unix_socket_open(video.command_socket_path);
    if (fd < 0) {
        VLOG(kLogAlways, "Init Command socket %s fail !!\n", video.command_socket_path);
        Videod_Release(video);
        return -1;
    }
    video.listen_fd = fd;
    VLOG(kLogAlways, "Videod_Initial successful!!\n");
    return 0;
}

void Videod_Release(VideoContext &video)
{
    VLOG(kLogAlways, "Videod Release\n");
    // Encoder threads use the video input: end them before releasing it.
    Videod_Encoder_End_All(video);
    if (Videod_Encoder_Running_Threads() > 0) {
        // A thread still stuck on a client may be inside the codec: the video input and
        // the view areas stay for it, and the process ends anyway.
        VLOG(kLogAlways, "encoder threads still running: video input left as it is\n");
        return;
    }
    video.platform->VideoIn_Release(video.videoin_handle);
    video.videoin_handle = nullptr;
    for (int i = 0; i < video.image_count; ++i)
        delete video.view_areas[i];
    delete[] video.view_areas;
    video.view_areas = nullptr;
    Videod_Config_Free(&video);
}

int videod_main(int argc, char **argv, const VideoPlatform *platform)
{
    // The video side's state, handed down to everything that uses it; static, since
    // threads stuck at the end may still read it while the process exits.
    static VideoContext video{};
    video.platform = platform;
    videod_ignore_signals();
    reserve_standard_descriptors();

    video.listen_fd = -1;
    for (int &fd : video.client_fds)
        fd = -1;
    config_path = camera_path("/etc/device.conf");
    video.config_path = config_path.c_str();
    bool daemonise = false;
    bool watchdog = false;

    const char options[] = "f:p:d:s:u:a:hbw";
    if (int status = long_option_handle(argc, argv, options, "tavrind", kUsage); status >= 0)
        return status;
    int option;
    while ((option = getopt(argc, argv, options)) != -1) {
        switch (option) {
        case 'f':
            video.config_path = optarg;
            VLOG(kLogAlways, "Config file: %s\n", optarg);
            break;
        case 'p':
            pid_file_path = optarg;
            break;
        case 'd':
            current_dbg_level = std::atoi(optarg);
            VLOG(kLogAlways, "Debug Level: %d\n", current_dbg_level.load());
            break;
        case 's':
            video.command_socket_path = optarg;
            VLOG(kLogAlways, "Command socket: %s\n", optarg);
            break;
        case 'u':
            stream_info.update_socket_path = optarg;
            VLOG(kLogAlways, "Profile update socket: %s\n", optarg);
            break;
        case 'a':
            video.audio_socket_path = optarg;
            VLOG(kLogAlways, "Audio socket: %s\n", optarg);
            break;
        case 'h':
            std::printf("%s", kUsage);
            return 0;
        case 'b':
            daemonise = true;
            break;
        case 'w':
            watchdog = true;
            break;
        default:
            break;
        }
    }

    if (daemonise && daemon(0, 0) != 0)
        VLOG(kLogAlways, "daemon: %s\n", std::strerror(errno));
    if (watchdog)
        register_with_watchdog();
    if (!pid_file_path.empty() && videod_write_pid_file(pid_file_path.c_str()) != 0)
        VLOG(kLogAlways, "Generate pid file fail !!\n");
    if (video.command_socket_path == nullptr) {
        VLOG(kLogAlways, "No Command socket filename!!\n");
        return 1;
    }
    if (Videod_Config_Parse(&video, video.config_path) != 0) {
        VLOG(kLogAlways, "Read Config Fail\n");
        return 1;
    }
    if (Videod_Initial(video) != 0)
        return 1;

    stream_info.video_socket_path = video.command_socket_path;
    stream_info.audio_socket_path = video.audio_socket_path;
    // SIGCONT stays blocked until the handshake is over, so that sigtimedwait receives it
    // (the stream thread inherits the mask and signals this thread by its identity).
    sigset_t cont;
    sigemptyset(&cont);
    sigaddset(&cont, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &cont, nullptr);
    g_mainThread = pthread_self();
    pthread_t stream_thread;
    if (pthread_create(&stream_thread, nullptr, Stream_Thread, &stream_info) == 0)
        pthread_detach(stream_thread);
    if (wait_stream_init() != 0) {
        // The video input is up and its threads run: they are ended before the process's
        // exit destroys what they use, and the media core's users file loses our line.
        Videod_Release(video);
        return 1;
    }

    videod_install_signal_handlers(video);
    pthread_sigmask(SIG_UNBLOCK, &cont, nullptr);
    Videod_Command_Loop(video);
    Videod_Release(video);
    return video.exit_status;
}
