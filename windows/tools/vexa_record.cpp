// vexa-record: recording, camera events and talk-back through VexaSDK.dll.
//   vexa-record [--http-port N --user U --password P] [--events] [--talk] [--until-file F]
//               [--clock CLOCKPATH] HOST RTSPPORT PATH FOLDER SECONDS
// Records the stream rtsp://HOST:RTSPPORT/PATH (interleaved TCP) into FOLDER for SECONDS
// with a manual trigger and prints every callback: "status N", "event N [number]",
// "record-dir PATH", "record-state N", "record-finish FILE len=N start-ms=S end-ms=E" (the
// file's local start and end times as milliseconds of the day), and each change of
// VexaSDK_GetRecordStatus as "record-status N"; every video frame the library receives is
// printed as "video-frame ts=T key=K len=L" (its RTP time stamp, key-frame flag and byte
// count), so a reader can tell which of them a recording holds. With --events the camera's event page is
// followed instead of the manual trigger and a motion trigger starts an event recording
// (rule 2, 1, -1); the tool then ends as soon as that recording is finished and the status
// is back to not recording, SECONDS being only the limit (a loaded machine can take long
// to connect to the event page); with --talk the microphone is sent to the camera for the whole time
// (VEXASDK_MIC_SOURCE=sine gives a 440 Hz tone). With --until-file the tool ends as soon as
// the file F exists, SECONDS being only the limit (a caller that sees on the camera what it
// waited for ends the run, however long the machine took to get there). At the end "deleted after N ms" tells how
// long VexaSDK_Delete took with every worker busy. With --clock a second handle receives the
// camera's CLOCKPATH stream throughout, and the line goes on "and F frames of the clock (B
// before, more|none after)": the frames that handle received while the first was being
// deleted, a measure that a loaded machine slows alike, and whether it ran before and after.
#include "VexaSDK.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kNotRecording = 3; // VexaSDK_GetRecordStatus with the recorder idle
std::atomic<bool> g_recordFinished{false};
std::atomic<long> g_clockFrames{0};

void VEXASDK_CALL on_status(int code, void *)
{
    std::printf("status %d\n", code);
    std::fflush(stdout);
}

void VEXASDK_CALL on_event(int event, const void *detail, void *)
{
    if ((event == 2 || event == 4) && detail != nullptr)
        std::printf("event %d %d\n", event, static_cast<const SDK_EventInfo *>(detail)->number);
    else
        std::printf("event %d\n", event);
    std::fflush(stdout);
}

void VEXASDK_CALL on_video_frame(const SDK_FrameInfo *frame, void *)
{
    std::printf("video-frame ts=%lu key=%d len=%d\n", static_cast<unsigned long>(frame->timeStamp),
                frame->isKeyFrame != 0 ? 1 : 0, static_cast<int>(frame->lLen));
    std::fflush(stdout);
}

void VEXASDK_CALL on_clock_frame(const SDK_FrameInfo *, void *) { ++g_clockFrames; }

void VEXASDK_CALL on_record(int kind, const void *data, void *)
{
    if (kind == RECCB_REC_FINISH) {
        const auto *info = static_cast<const SDK_RecordFileInfo *>(data);
        auto ms = [](const SDK_SystemTime &t) {
            return ((t.wHour * 60L + t.wMinute) * 60L + t.wSecond) * 1000L + t.wMilliseconds;
        };
        std::printf("record-finish %s len=%d start-ms=%ld end-ms=%ld\n", info->File, info->Len, ms(info->start),
                    ms(info->end));
        g_recordFinished = true;
    } else if (kind == RECCB_ADD_DIR) {
        std::printf("record-dir %s\n", static_cast<const char *>(data));
    } else if (kind == RECCB_REC_STATE) {
        std::printf("record-state %d\n", *static_cast<const int *>(data));
    }
    std::fflush(stdout);
}

void copy(char *out, std::size_t size, const std::string &text)
{
    std::snprintf(out, size, "%s", text.c_str());
}

int usage()
{
    std::fprintf(stderr, "usage: vexa-record [--http-port N --user U --password P] [--events] [--talk] "
                         "[--until-file F] [--clock CLOCKPATH] HOST RTSPPORT PATH FOLDER SECONDS\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    SDK_NetworkInfo network{};
    bool events = false, talk = false;
    std::string untilFile, clockPath;
    std::vector<std::string> positional;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--http-port" && hasValue)
            network.httpPort = std::atoi(argv[++i]);
        else if (arg == "--user" && hasValue)
            copy(network.user, sizeof network.user, argv[++i]);
        else if (arg == "--password" && hasValue)
            copy(network.password, sizeof network.password, argv[++i]);
        else if (arg == "--events")
            events = true;
        else if (arg == "--talk")
            talk = true;
        else if (arg == "--until-file" && hasValue)
            untilFile = argv[++i];
        else if (arg == "--clock" && hasValue)
            clockPath = argv[++i];
        else if (arg.rfind("--", 0) == 0)
            return usage();
        else
            positional.push_back(arg);
    }
    if (positional.size() != 5)
        return usage();
    copy(network.host, sizeof network.host, positional[0]);
    network.rtspPort = std::atoi(positional[1].c_str());
    copy(network.streamPath, sizeof network.streamPath, positional[2]);
    int seconds = std::atoi(positional[4].c_str());

    VexaSDK_Init();
    SDK_HANDLE handle = VexaSDK_New();
    VexaSDK_SetCallback(handle, SDK_CB_STATUS, reinterpret_cast<void *>(&on_status), nullptr);
    VexaSDK_SetCallback(handle, SDK_CB_EVENT, reinterpret_cast<void *>(&on_event), nullptr);
    VexaSDK_SetCallback(handle, SDK_CB_RECORD, reinterpret_cast<void *>(&on_record), nullptr);
    VexaSDK_SetCallback(handle, SDK_CB_VIDEO_FRAME, reinterpret_cast<void *>(&on_video_frame), nullptr);
    VexaSDK_SetNetwork(handle, network);
    VexaSDK_SetRecordPath(handle, positional[3].c_str());
    VexaSDK_SetRecordAudio(handle, 1);
    VexaSDK_StartRecord(handle);
    if (events) {
        VexaSDK_SetEventRecordSec(handle, 0, 6);
        VexaSDK_SetEventRecordRules(handle, 2, 1, -1, 0);
        VexaSDK_StartEvent(handle);
    } else {
        VexaSDK_ManualRecordTrigger(handle, seconds);
    }
    if (talk)
        VexaSDK_StartMIC(handle);
    SDK_HANDLE clock = 0; // none
    if (!clockPath.empty()) {
        SDK_NetworkInfo clockNetwork = network;
        copy(clockNetwork.streamPath, sizeof clockNetwork.streamPath, clockPath);
        clock = VexaSDK_New();
        VexaSDK_SetNetwork(clock, clockNetwork);
        VexaSDK_SetCallback(clock, SDK_CB_VIDEO_FRAME, reinterpret_cast<void *>(&on_clock_frame), nullptr);
    }

    int shown = -1;
    DWORD started = GetTickCount();
    while (GetTickCount() - started < static_cast<DWORD>(seconds) * 1000) {
        int status = VexaSDK_GetRecordStatus(handle);
        if (status != shown) {
            std::printf("record-status %d\n", status);
            std::fflush(stdout);
            shown = status;
        }
        if (events && g_recordFinished && status == kNotRecording)
            break; // the event's recording is done; the workers are still busy listening and talking
        if (!untilFile.empty() && GetFileAttributesA(untilFile.c_str()) != INVALID_FILE_ATTRIBUTES)
            break; // the caller has what it waited for
        Sleep(100);
    }
    // Every worker still busy: recording, listening and talking.
    const long clockBefore = g_clockFrames;
    DWORD deleting = GetTickCount();
    VexaSDK_Delete(handle);
    const DWORD took = GetTickCount() - deleting;
    if (!clockPath.empty()) {
        const long during = g_clockFrames - clockBefore;
        // The count means something only if the clock ran before and went on after.
        DWORD waiting = GetTickCount();
        while (g_clockFrames == clockBefore + during && GetTickCount() - waiting < 60000)
            Sleep(10);
        std::printf("deleted after %lu ms and %ld frames of the clock (%ld before, %s after)\n",
                    static_cast<unsigned long>(took), during, clockBefore,
                    g_clockFrames > clockBefore + during ? "more" : "none");
        VexaSDK_Delete(clock);
    } else {
        std::printf("deleted after %lu ms\n", static_cast<unsigned long>(took));
    }
    VexaSDK_Exit();
    return 0;
}
