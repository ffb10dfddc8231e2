// vexa-view: shows a camera's live stream in N windows through VexaSDK.dll.
//   vexa-view [--transport tcp|udp|http] [--windows N] [--size WxH] [--user U --password P]
//             HOST RTSPPORT HTTPPORT PATH
// Prints (flushed) "window I X Y W H" for each shown window's client area in screen
// coordinates, "status C" for every status callback, "media W H fourcc config-length" for
// every media callback, and the answers to the commands read one per line from stdin:
// "snapshot PATH", "rotate DEG", "text connecting|fail|novideo TEXT", "stop", "start",
// "delete-window I", "quit" (the end of stdin is a quit); for zoom, text and analysis:
// "zoom I LEVEL ABSOLUTE", "zoom-move I X Y ABSOLUTE", "zoom-original I" (each answered
// "zoom PERCENT X Y"), "osd POSITION COLOUR TEXT", "osd-off", "md on|off", "focus on|off",
// "audio", "volume N", "mute 0|1" ("event E DETAIL" for every event callback), "md-edit CURRENT|off" (the
// motion-area editing overlay: two areas, CURRENT the one being edited), "md-record FOLDER SECONDS"
// (local motion starts an event recording of SECONDS into FOLDER; the recording callbacks are
// printed as "record-dir PATH" and "record-finish FILE len=N start-ms=S end-ms=E", the file's
// local start and end as milliseconds of the day), "overlay on|off" (a
// drawing of the program's over the picture: an orange box in the middle third, the rest in
// the transparent 0x808000), and "pixel I X Y" ("pixel R G B": the screen's colour
// at the client point of window I, read back with BitBlt), "count I X0 Y0 X1 Y1 RRGGBB"
// ("count N": pixels of that client rectangle within 48 of the colour in each channel).
// Keys in a window: z/Z zoom in/out, arrows move, o text on/off, r rotate, m motion
// detection with one region, f focus measure, +/- volume, s mute.
#include "VexaSDK.h"

#include <windows.h>

#include <algorithm>
#include <cstdarg>
#include <cstdint>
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

// Camera events and local motion (22, with the mask of the regions that fired).
void VEXASDK_CALL on_event(int event, const void *detail, void *)
{
    emit("event %d %lu", event, static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(detail)));
}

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

void VEXASDK_CALL on_record(int kind, const void *data, void *)
{
    if (kind == RECCB_REC_FINISH) {
        const auto *info = static_cast<const SDK_RecordFileInfo *>(data);
        auto ms = [](const SDK_SystemTime &t) {
            return ((t.wHour * 60L + t.wMinute) * 60L + t.wSecond) * 1000L + t.wMilliseconds;
        };
        emit("record-finish %s len=%d start-ms=%ld end-ms=%ld", info->File, info->Len, ms(info->start), ms(info->end));
    } else if (kind == RECCB_ADD_DIR) {
        emit("record-dir %s", static_cast<const char *>(data));
    }
}

DWORD g_mainThread = 0;
std::vector<HWND> g_windows;

void post_command(const std::string &text)
{
    PostThreadMessageA(g_mainThread, kCommandMessage, 0, reinterpret_cast<LPARAM>(new std::string(text)));
}

// The keys for manual use, as the commands they stand for.
void key_command(HWND hwnd, WPARAM key, bool character)
{
    int index = 0;
    for (std::size_t i = 0; i < g_windows.size(); ++i)
        if (g_windows[i] == hwnd)
            index = static_cast<int>(i);
    static int rotation = 0, volume = 100, mute = 0;
    static bool osd = false, motion = false, focus = false;
    const std::string window = std::to_string(index);
    if (!character) {
        const char *move = key == VK_LEFT ? " -20 0 0" : key == VK_RIGHT ? " 20 0 0" : key == VK_UP ? " 0 -20 0"
                         : key == VK_DOWN ? " 0 20 0" : nullptr;
        if (move != nullptr)
            post_command("zoom-move " + window + move);
        return;
    }
    switch (key) {
    case 'z': post_command("zoom " + window + " 50 0"); break;
    case 'Z': post_command("zoom " + window + " -50 0"); break;
    case 'o': post_command((osd = !osd) ? "osd 0 16776960 vexa-view" : "osd-off"); break;
    case 'r': post_command("rotate " + std::to_string((rotation = (rotation + 90) % 360))); break;
    case 'm': post_command((motion = !motion) ? "md on" : "md off"); break;
    case 'f': post_command((focus = !focus) ? "focus on" : "focus off"); break;
    case '+': post_command("volume " + std::to_string(volume = volume < 90 ? volume + 10 : 100)); break;
    case '-': post_command("volume " + std::to_string(volume = volume > 10 ? volume - 10 : 0)); break;
    case 's': post_command("mute " + std::to_string(mute = !mute)); break;
    default: break;
    }
}

LRESULT CALLBACK window_procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_CLOSE)
        return 0; // closed by the program only
    if (message == WM_CHAR || message == WM_KEYDOWN) {
        key_command(hwnd, wparam, message == WM_CHAR);
        return 0;
    }
    return DefWindowProcA(hwnd, message, wparam, lparam);
}

// The screen's colour at a client point of a window, copied out with BitBlt.
COLORREF screen_pixel(HWND hwnd, int x, int y)
{
    POINT point{x, y};
    ClientToScreen(hwnd, &point);
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateCompatibleBitmap(screen, 1, 1);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, 1, 1, screen, point.x, point.y, SRCCOPY);
    COLORREF colour = GetPixel(memory, 0, 0);
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return colour;
}

int usage()
{
    std::fprintf(stderr, "usage: vexa-view [--transport tcp|udp|http] [--windows N] [--size WxH] "
                         "[--user U --password P] HOST RTSPPORT HTTPPORT PATH\n");
    return 2;
}

// Pixels of a client rectangle near a colour, copied out of the screen with one BitBlt.
int count_colour(HWND hwnd, RECT area, unsigned rgb)
{
    const int width = area.right - area.left, height = area.bottom - area.top;
    if (width <= 0 || height <= 0)
        return 0;
    POINT origin{area.left, area.top};
    ClientToScreen(hwnd, &origin);
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    void *bits = nullptr;
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    HBITMAP bitmap = CreateDIBSection(screen, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    HGDIOBJ old = SelectObject(memory, bitmap);
    BitBlt(memory, 0, 0, width, height, screen, origin.x, origin.y, SRCCOPY);
    GdiFlush();
    int count = 0;
    const auto *pixels = static_cast<const unsigned char *>(bits);
    const int want[3] = {static_cast<int>(rgb & 0xFF), static_cast<int>(rgb >> 8 & 0xFF), static_cast<int>(rgb >> 16 & 0xFF)};
    for (int i = 0; i < width * height; ++i) {
        const unsigned char *bgr = pixels + static_cast<std::size_t>(i) * 4;
        if (std::abs(bgr[0] - want[0]) <= 48 && std::abs(bgr[1] - want[1]) <= 48 && std::abs(bgr[2] - want[2]) <= 48)
            ++count;
    }
    SelectObject(memory, old);
    DeleteObject(bitmap);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return count;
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
    VexaSDK_SetCallback(handle, SDK_CB_EVENT, reinterpret_cast<void *>(on_event), nullptr);
    VexaSDK_SetCallback(handle, SDK_CB_RECORD, reinterpret_cast<void *>(on_record), nullptr);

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
    g_windows = windows;

    // Commands are read on their own thread and carried out on this one.
    DWORD mainThread = GetCurrentThreadId();
    g_mainThread = mainThread;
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
        } else if (verb == "zoom" || verb == "zoom-move" || verb == "zoom-original" || verb == "zoom-status") {
            int index = 0, a = 0, b = 0, c = 0;
            std::sscanf(rest.c_str(), "%d %d %d %d", &index, &a, &b, &c);
            HWND hwnd = windows[static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(windows.size()) - 1))];
            if (verb == "zoom")
                VexaSDK_DigitalZoomEx(handle, a, b, hwnd);
            else if (verb == "zoom-move")
                VexaSDK_DigitalZoomMoveEx(handle, a, b, c, hwnd);
            else if (verb == "zoom-original")
                VexaSDK_DigitalZoomOriginalSize(handle, hwnd);
            int percent = -1, x = -1, y = -1;
            VexaSDK_DigitalZoomStatusEx(handle, &percent, &x, &y, hwnd);
            emit("zoom %d %d %d", percent, x, y);
        } else if (verb == "osd") {
            SDK_OSDInfo osd{};
            int position = 0, colour = 255, used = 0;
            std::sscanf(rest.c_str(), "%d %d %n", &position, &colour, &used);
            osd.showText = 1;
            osd.position = position;
            osd.textColour = colour;
            osd.backColour = 0x808000;
            osd.fontHeight = 16;
            std::snprintf(osd.fontFace, sizeof osd.fontFace, "Arial");
            std::snprintf(osd.text, sizeof osd.text, "%s", rest.c_str() + used);
            VexaSDK_SetOSD(handle, osd);
            VexaSDK_StartOSD(handle);
            emit("osd on");
        } else if (verb == "osd-off") {
            VexaSDK_StopOSD(handle);
            emit("osd off");
        } else if (verb == "md") {
            if (rest == "on") {
                VexaSDK_ClearMDRegion(handle);
                VexaSDK_AddMDRegion(handle, 0.25, 0.25, 0.75, 0.75, 5, 10);
                VexaSDK_DisplayMDRegion(handle, 1);
                emit("md %d", VexaSDK_StartMD(handle));
            } else {
                VexaSDK_StopMD(handle);
                emit("md off");
            }
        } else if (verb == "md-record") {
            char folder[260] = {};
            int seconds = 0;
            std::sscanf(rest.c_str(), "%259s %d", folder, &seconds);
            VexaSDK_SetRecordPath(handle, folder);
            VexaSDK_SetEventRecordSec(handle, 0, seconds);
            VexaSDK_SetEventRecordRules(handle, 22, 1, 0, 0); // the local motion trigger on
            emit("md-record %d", VexaSDK_StartRecord(handle));
        } else if (verb == "focus") {
            emit("focus %d", VexaSDK_SetAlgorithm(handle, 0, rest == "on" ? 1 : 0, nullptr));
        } else if (verb == "md-edit") {
            SDK_MDSetting setting{};
            setting.enable = rest != "off";
            setting.current = std::atoi(rest.c_str());
            const double areas[2][4] = {{0.05, 0.4, 0.3, 0.7}, {0.55, 0.4, 0.75, 0.7}};
            std::memcpy(setting.rect, areas, sizeof areas);
            for (HWND hwnd : windows)
                VexaSDK_DrawMDSetting(handle, hwnd, setting);
            emit("md-edit %s", rest.c_str());
        } else if (verb == "overlay") {
            static HDC drawing = nullptr;
            if (drawing == nullptr) {
                RECT client{};
                GetClientRect(windows[0], &client);
                HDC screen = GetDC(nullptr);
                drawing = CreateCompatibleDC(screen);
                SelectObject(drawing, CreateCompatibleBitmap(screen, client.right, client.bottom));
                ReleaseDC(nullptr, screen);
                HBRUSH clear = CreateSolidBrush(0x808000), box = CreateSolidBrush(RGB(255, 128, 0));
                FillRect(drawing, &client, clear);
                RECT middle{client.right / 3, client.bottom / 3, client.right * 2 / 3, client.bottom * 2 / 3};
                FillRect(drawing, &middle, box);
                DeleteObject(clear);
                DeleteObject(box);
            }
            VexaSDK_DrawDC(handle, drawing, windows[0], rest == "on");
            emit("overlay %s", rest.c_str());
        } else if (verb == "audio") {
            emit("audio %d", VexaSDK_StartAudio(handle));
        } else if (verb == "volume") {
            VexaSDK_SetAudioVolume(handle, std::atoi(rest.c_str()));
            emit("volume %d", std::atoi(rest.c_str()));
        } else if (verb == "mute") {
            VexaSDK_SetAudioMute(handle, std::atoi(rest.c_str()));
            emit("mute %d", std::atoi(rest.c_str()));
        } else if (verb == "pixel") {
            int index = 0, x = 0, y = 0;
            std::sscanf(rest.c_str(), "%d %d %d", &index, &x, &y);
            HWND hwnd = windows[static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(windows.size()) - 1))];
            COLORREF colour = screen_pixel(hwnd, x, y);
            emit("pixel %d %d %d", GetRValue(colour), GetGValue(colour), GetBValue(colour));
        } else if (verb == "count") {
            int index = 0;
            RECT area{};
            unsigned rgb = 0;
            std::sscanf(rest.c_str(), "%d %ld %ld %ld %ld %x", &index, &area.left, &area.top, &area.right, &area.bottom, &rgb);
            HWND hwnd = windows[static_cast<std::size_t>(std::clamp(index, 0, static_cast<int>(windows.size()) - 1))];
            emit("count %d", count_colour(hwnd, area, rgb));
        } else {
            emit("unknown %s", verb.c_str());
        }
    }
    return 0;
}
