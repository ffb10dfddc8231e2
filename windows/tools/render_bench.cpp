// Benchmark (prints figures, never run as a test): the live view's renderers on one decoded
// picture. Each picture (a JPEG of the given size) is decoded once; then every renderer,
// Direct3D 9 with its YV12 surface, Direct3D 9 with a 32-bit surface, DirectDraw 7 and GDI,
// draws it into a window of the picture's size for SECONDS: the colour conversion, the copy
// into the renderer's surface and the presentation, as the live worker does per frame.
//   vexa-render-bench [--hold] SECONDS WxH:PICTURE.jpg...
// Prints "begin RENDERER WxH" when the timed drawing starts (a caller may sample other
// processes then) and "RENDERER WxH: F frames in S s, R frames/s, C ms CPU per frame" when
// it ends; CPU is this process's user and kernel time, every thread of it (Wine's Direct3D
// runs its own). With --hold it then prints "holding" and keeps the last picture on the
// screen until a line comes on stdin, so a caller can look at it.
#include "decoder.h"
#include "draw.h"
#include "draw_context.h"
#include "render/ddraw.h"
#include "render/direct3d.h"

#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

struct RendererRow {
    const char *name;
    CIDraw *(*make)();
};

const RendererRow kRenderers[] = {
    {"direct3d-yv12", [] () -> CIDraw * { return new CDirect3D; }},
    {"direct3d-rgb32", [] () -> CIDraw * {
         auto *renderer = new CDirect3D;
         renderer->planarFormats = false;
         return renderer;
     }},
    {"directdraw", [] () -> CIDraw * { return new CDDraw; }},
    {"gdi", [] () -> CIDraw * { return new CGDI; }},
};

double cpu_seconds()
{
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    auto ticks = [](const FILETIME &t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    };
    return (ticks(kernel) + ticks(user)) / 1e7;
}

double wall_seconds()
{
    static const double frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return static_cast<double>(f.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return static_cast<double>(now.QuadPart) / frequency;
}

void pump_messages()
{
    MSG message;
    while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// A borderless window at the screen's top left whose client area is the picture's size.
HWND open_window(int width, int height)
{
    static const ATOM type = [] {
        WNDCLASSA c{};
        c.lpfnWndProc = DefWindowProcA;
        c.hInstance = GetModuleHandleA(nullptr);
        c.hbrBackground = static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH));
        c.lpszClassName = "VexaRenderBench";
        return RegisterClassA(&c);
    }();
    (void)type;
    HWND hwnd = CreateWindowA("VexaRenderBench", "vexa-render-bench", WS_POPUP | WS_VISIBLE, 0, 0, width, height,
                              nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
    UpdateWindow(hwnd);
    pump_messages();
    return hwnd;
}

struct Picture {
    int width = 0, height = 0;
    std::vector<std::uint8_t> jpeg;
};

bool parse_picture(const char *argument, Picture &picture)
{
    const char *colon = std::strchr(argument, ':');
    if (colon == nullptr || std::sscanf(argument, "%dx%d", &picture.width, &picture.height) != 2 ||
        picture.width < 16 || picture.height < 16)
        return false;
    std::ifstream in(colon + 1, std::ios::binary);
    picture.jpeg.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return !picture.jpeg.empty();
}

// Draws the decoded picture through one renderer for `seconds`; false when the renderer
// does not set itself up here.
bool run(const RendererRow &row, const Picture &picture, CTransDecoder &decoder, double seconds, bool hold)
{
    const int w = picture.width, h = picture.height;
    HWND hwnd = open_window(w, h);
    std::unique_ptr<CIDraw> renderer(row.make());
    if (renderer->Init(hwnd, w, h) == 0) {
        std::printf("%s %dx%d: not available on this display\n", row.name, w, h);
        std::fflush(stdout);
        DestroyWindow(hwnd);
        return false;
    }
    renderer->decoder = &decoder;
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(CTransDecoder::PictureBytes(w, h, kConvertBgra)) + 16);
    SDK_FrameInfo frame{};
    frame.pBuf = buffer.data();
    frame.lLen = static_cast<std::int32_t>(buffer.size());
    frame.isVideo = 1;
    frame.codec = SDK_CODEC_JPEG;
    frame.isKeyFrame = 1;
    frame.video.width = static_cast<std::uint32_t>(w);
    frame.video.height = static_cast<std::uint32_t>(h);
    renderer->GetSurface(&frame.surface);
    DrawContext context;
    context.frameBytes = static_cast<std::int32_t>(picture.jpeg.size());
    for (int i = 0; i < 10; ++i) { // the first frames set up textures and caches
        renderer->DrawFrame(&frame, &context);
        pump_messages();
    }
    std::printf("begin %s %dx%d\n", row.name, w, h);
    std::fflush(stdout);
    const double wallStart = wall_seconds(), cpuStart = cpu_seconds();
    long frames = 0;
    double elapsed = 0;
    do {
        renderer->DrawFrame(&frame, &context);
        pump_messages();
        ++frames;
        elapsed = wall_seconds() - wallStart;
    } while (elapsed < seconds);
    const double cpu = cpu_seconds() - cpuStart;
    std::printf("%s %dx%d: %ld frames in %.1f s, %.1f frames/s, %.2f ms CPU per frame\n", row.name, w, h, frames,
                elapsed, frames / elapsed, 1000 * cpu / frames);
    std::fflush(stdout);
    if (hold) {
        std::printf("holding\n");
        std::fflush(stdout);
        std::atomic<bool> answered{false};
        std::thread reader([&answered] {
            char line[16];
            std::fgets(line, sizeof line, stdin);
            answered = true;
        });
        while (!answered) { // the window stays painted while the caller looks
            MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
            pump_messages();
        }
        reader.join();
    }
    renderer->Exit();
    renderer.reset();
    DestroyWindow(hwnd);
    pump_messages();
    return true;
}

} // namespace

int main(int argc, char **argv)
{
    const bool hold = argc > 1 && std::strcmp(argv[1], "--hold") == 0;
    const int first = hold ? 2 : 1;
    if (argc < first + 2) {
        std::fprintf(stderr, "usage: vexa-render-bench [--hold] SECONDS WxH:PICTURE.jpg...\n");
        return 2;
    }
    const double seconds = std::atof(argv[first]) > 0 ? std::atof(argv[first]) : 5;
    for (int i = first + 1; i < argc; ++i) {
        Picture picture;
        if (!parse_picture(argv[i], picture)) {
            std::fprintf(stderr, "vexa-render-bench: cannot read %s\n", argv[i]);
            return 1;
        }
        CTransDecoder decoder;
        SDK_FrameInfo coded{};
        coded.pBuf = picture.jpeg.data();
        coded.lLen = static_cast<std::int32_t>(picture.jpeg.size());
        coded.isVideo = 1;
        coded.codec = SDK_CODEC_JPEG;
        coded.isKeyFrame = 1;
        coded.video.width = static_cast<std::uint32_t>(picture.width);
        coded.video.height = static_cast<std::uint32_t>(picture.height);
        std::vector<std::uint8_t> unused(16);
        SDK_FrameInfo decoded{};
        decoded.pBuf = unused.data();
        decoded.lLen = static_cast<std::int32_t>(unused.size());
        if (decoder.Decode(&coded, &decoded) == 0) {
            std::fprintf(stderr, "vexa-render-bench: %s does not decode\n", argv[i]);
            return 1;
        }
        for (const RendererRow &row : kRenderers)
            run(row, picture, decoder, seconds, hold);
    }
    return 0;
}
