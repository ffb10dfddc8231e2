// vexa-view: shows a camera's live stream in N windows through VexaSDK.dll.
//   vexa-view [--transport tcp|udp|http] [--windows N] [--size WxH] [--user U --password P]
//             HOST RTSPPORT HTTPPORT PATH
// Prints (flushed) "window I X Y W H" for each shown window's client area in screen
// coordinates, "status C" for every status callback, "media W H fourcc config-length" for
// every media callback, and the answers to the commands read one per line from stdin:
// "snapshot PATH", "rotate DEG", "text connecting|fail|novideo TEXT", "stop", "start",
// "delete-window I", "quit" (the end of stdin is a quit).
#include "VexaSDK.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>
#include <memory>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr UINT kCommandMessage = WM_APP + 1;

void emit(const char *format, ...)
{
    static CRITICAL_SECTION *lock = [] {
        static CRITICAL_SECTION section;
        InitializeCriticalSection(&section);
        return &section;
    }();
    va_list arguments;
    va_start(arguments, format);
    EnterCriticalSection(lock);
    std::vfprintf(stdout, format, arguments);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    LeaveCriticalSection(lock);
    va_end(arguments);
}

void VEXASDK_CALL on_status(int code, void *) { emit("status %d", code); }

void VEXASDK_CALL on_media(SDK_VideoInfo video, SDK_AudioInfo, const char *config, void *)
{
    char fourcc[5] = {};
    std::memcpy(fourcc, &video.fourcc, 4);
    for (char &c : fourcc)
        if (c == '\0')
            c = '.';
    fourcc[4] = '\0';
    emit("media %u %u %s %zu", video.width, video.height, fourcc, config != nullptr ? std::strlen(config) : 0u);
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_CLOSE)
        return 0; // closed by the program only
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

int usage()
{
    std::fprintf(stderr, "usage: vexa-view [--transport tcp|udp|http] [--windows N] [--size WxH] "
                         "[--user U --password P] HOST RTSPPORT HTTPPORT PATH\n");
    return 2;
}

} // namespace

int main(int argc, char **argv)
{
    SDK_NetworkInfo network{};
    int windowCount = 1, width = 640, height = 360;
    std::vector<const char *> positional;
    for (int i = 1; i < argc; ++i) {
        std::string argument = argv[i];
        bool hasValue = i + 1 < argc;
        if (argument == "--transport" && hasValue) {
            std::string value = argv[++i];
            network.transport = value == "udp" ? 1 : value == "http" ? 2 : value == "tcp" ? 0 : -1;
            if (network.transport < 0)
                return usage();
        } else if (argument == "--windows" && hasValue) {
            windowCount = std::atoi(argv[++i]);
        } else if (argument == "--size" && hasValue) {
            if (std::sscanf(argv[++i], "%dx%d", &width, &height) != 2)
                return usage();
        } else if (argument == "--user" && hasValue) {
            std::snprintf(network.user, sizeof network.user, "%s", argv[++i]);
        } else if (argument == "--password" && hasValue) {
            std::snprintf(network.password, sizeof network.password, "%s", argv[++i]);
        } else {
            positional.push_back(argv[i]);
        }
    }
    if (positional.size() != 4 || windowCount < 1 || windowCount > 16 || width < 16 || height < 16)
        return usage();
    std::snprintf(network.host, sizeof network.host, "%s", positional[0]);
    network.rtspPort = std::atoi(positional[1]);
    network.httpPort = std::atoi(positional[2]);
    std::snprintf(network.streamPath, sizeof network.streamPath, "%s", positional[3]);

    WNDCLASSA type{};
    type.lpfnWndProc = window_procedure;
    type.hInstance = GetModuleHandleA(nullptr);
    type.hCursor = LoadCursor(nullptr, IDC_ARROW);
    type.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
    type.lpszClassName = "VexaView";
    RegisterClassA(&type);

    VexaSDK_Init();
    SDK_HANDLE handle = VexaSDK_New();
    VexaSDK_SetCallback(handle, SDK_CB_STATUS, reinterpret_cast<void *>(on_status), nullptr);
    VexaSDK_SetCallback(handle, SDK_CB_MEDIA_INFO, reinterpret_cast<void *>(on_media), nullptr);

    // Side by side from the screen's top left; each window's client area is W x H.
    std::vector<HWND> windows;
    int left = 0;
    for (int i = 0; i < windowCount; ++i) {
        RECT frame{0, 0, width, height};
        DWORD style = WS_OVERLAPPED | WS_CAPTION;
        AdjustWindowRect(&frame, style, FALSE);
        HWND hwnd = CreateWindowA("VexaView", "vexa-view", style, left, 0, frame.right - frame.left,
                                  frame.bottom - frame.top, nullptr, nullptr, type.hInstance, nullptr);
        ShowWindow(hwnd, SW_SHOW);
        UpdateWindow(hwnd);
        POINT origin{0, 0};
        ClientToScreen(hwnd, &origin);
        RECT client;
        GetClientRect(hwnd, &client);
        emit("window %d %ld %ld %ld %ld", i, origin.x, origin.y, client.right, client.bottom);
        left += frame.right - frame.left;
        windows.push_back(hwnd);
        VexaSDK_AddWindow(handle, hwnd);
    }
    VexaSDK_SetNetwork(handle, network);
    VexaSDK_StartVideo(handle);

    // Commands are read on their own thread and carried out on this one.
    DWORD mainThread = GetCurrentThreadId();
    std::thread reader([mainThread] {
        char line[8192];
        while (std::fgets(line, sizeof line, stdin) != nullptr) {
            line[std::strcspn(line, "\r\n")] = '\0';
            auto *command = new std::string(line);
            while (!PostThreadMessageA(mainThread, kCommandMessage, 0, reinterpret_cast<LPARAM>(command)))
                Sleep(10); // the queue exists once the main thread has called a message function
        }
        while (!PostThreadMessageA(mainThread, kCommandMessage, 0, reinterpret_cast<LPARAM>(new std::string("quit"))))
            Sleep(10);
    });
    reader.detach();

    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        if (message.hwnd != nullptr || message.message != kCommandMessage) {
            TranslateMessage(&message);
            DispatchMessageA(&message);
            continue;
        }
        std::unique_ptr<std::string> command(reinterpret_cast<std::string *>(message.lParam));
        std::string verb = command->substr(0, command->find(' '));
        std::string rest = command->size() > verb.size() ? command->substr(verb.size() + 1) : "";
        if (verb == "quit") {
            VexaSDK_StopVideo(handle);
            VexaSDK_Delete(handle);
            VexaSDK_Exit();
            emit("bye");
            std::fflush(stdout);
            ExitProcess(0); // the reader may still be blocked on stdin
        } else if (verb == "snapshot") {
            emit("snapshot %d", VexaSDK_Snapshot(handle, rest.c_str(), 0));
        } else if (verb == "rotate") {
            emit("rotate %d", VexaSDK_SetRotateAngle(handle, std::atoi(rest.c_str())));
        } else if (verb == "text") {
            std::string which = rest.substr(0, rest.find(' '));
            std::string text = rest.size() > which.size() ? rest.substr(which.size() + 1) : "";
            if (which == "connecting")
                VexaSDK_StringConnecting(handle, text.c_str());
            else if (which == "fail")
                VexaSDK_StringConnectedFail(handle, text.c_str());
            else if (which == "novideo")
                VexaSDK_StringNoVideo(handle, text.c_str());
            emit("text %s", which.c_str());
            for (HWND hwnd : windows)
                VexaSDK_Repaint(handle, hwnd);
        } else if (verb == "stop") {
            VexaSDK_StopVideo(handle);
            emit("stopped");
        } else if (verb == "start") {
            emit("started %d", VexaSDK_StartVideo(handle));
        } else if (verb == "delete-window") {
            int index = std::atoi(rest.c_str());
            if (index >= 0 && index < static_cast<int>(windows.size()))
                VexaSDK_DeleteWindow(handle, windows[static_cast<std::size_t>(index)]);
            emit("deleted %d", index);
        } else {
            emit("unknown %s", verb.c_str());
        }
    }
    return 0;
}
