// Encoder throughput: H.264 at 1920x1080, 1280x720 and 640x360 and JPEG at 1920x1080,
// first each alone on one core, then all four at once as the camera runs them (one
// thread per channel). Prints frames per second and ms per picture (median, p99).
#include "video_codec.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include <sched.h>

using namespace mpp::codec;
using Clock = std::chrono::steady_clock;

namespace {

// Owns both NV12 planes with rows packed w bytes apart. view() lends pointers into the vectors, so
// a view is good only while its Picture lives.
struct Picture {
    int w, h;
    std::vector<uint8_t> y, uv;
    Nv12View view() const { return {y.data(), uv.data(), w, h, w}; }
};

// A textured gradient with a moving block, like the virtual sensor's test pattern.
Picture make_picture(int w, int h, int frame) {
    Picture p{w, h, std::vector<uint8_t>(size_t(w) * size_t(h)), std::vector<uint8_t>(size_t(w) * size_t(h) / 2)};
    // The seed restarts for each picture, so the noise is the same in all of them and only the
    // block moves.
    uint32_t seed = 99;
    // The modulo keeps the whole block inside the picture: at 1920 wide, bx stays below 1680 and
    // the block is 240 wide.
    int bx = (frame * 9) % (w - w / 8), by = (frame * 5) % (h - h / 8);
    for (int r = 0; r < h; ++r)
        for (int c = 0; c < w; ++c) {
            seed = seed * 1103515245u + 12345u;
            // The largest sum is 16 + 179 + 29 + 11 = 235, so luma stays within 16 to 235.
            int v = 16 + (c * 180) / w + (r * 30) / h + int((seed >> 16) % 12);
            if (c >= bx && c < bx + w / 8 && r >= by && r < by + h / 8)
                v = 230;
            p.y[size_t(r) * size_t(w) + size_t(c)] = uint8_t(std::min(v, 235));
        }
    for (size_t i = 0; i < p.uv.size(); i += 2) {
        p.uv[i] = uint8_t(100 + (i / 2) % 50);
        p.uv[i + 1] = uint8_t(160 - (i / 2) % 40);
    }
    return p;
}

struct Result {
    const char *name = "";
    int frames = 0;
    double wall_s = 0;
    std::vector<double> ms;
    size_t bytes = 0;
};

// Pictures and encoder are built before the clock starts. The loop replays 30 pictures, so picture
// 30 is picture 0 again and the block jumps back.
Result run(const char *name, int w, int h, int frames, bool jpeg) {
    std::vector<Picture> pics;
    for (int i = 0; i < 30; ++i)
        pics.push_back(make_picture(w, h, i));
    Result r;
    r.name = name;
    H264Settings s;
    s.width = w;
    s.height = h;
    s.bitrate_kbps = w >= 1920 ? 4096 : w >= 1280 ? 2048 : 768;
    // Null for JPEG, whose branch below never touches it.
    auto enc = jpeg ? nullptr : make_h264_encoder(s);
    std::vector<NalUnit> nals;
    auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        auto t0 = Clock::now();
        if (jpeg) {
            r.bytes += encode_jpeg(pics[size_t(i) % pics.size()].view(), 75).size();
        } else {
            nals.clear();
            enc->encode(pics[size_t(i) % pics.size()].view(), false, nals);
            // Four bytes per NAL unit are counted on top of its own size.
            for (const auto &n : nals)
                r.bytes += n.bytes.size() + 4;
        }
        r.ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    }
    r.wall_s = std::chrono::duration<double>(Clock::now() - start).count();
    r.frames = frames;
    return r;
}

// Sorts a copy, leaving the samples in encoding order. At least one sample is needed, since both
// figures index the sorted list.
void print(const Result &r) {
    auto ms = r.ms;
    std::sort(ms.begin(), ms.end());
    double median = ms[ms.size() / 2];
    // With 300 samples this is index 297; with 100 it is index 99, the slowest picture.
    double p99 = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
    std::printf("  %-16s %4d pictures  %7.1f fps  median %6.2f ms  p99 %6.2f ms  %8.1f kB/picture\n", r.name,
                r.frames, r.frames / r.wall_s, median, p99, double(r.bytes) / r.frames / 1000.0);
}

struct Stream {
    const char *name;
    int w, h, frames;
    bool jpeg;
};

} // namespace

int main() {
    const Stream streams[] = {{"h264 1920x1080", 1920, 1080, 300, false},
                              {"h264 1280x720", 1280, 720, 300, false},
                              {"h264 640x360", 640, 360, 300, false},
                              {"jpeg 1920x1080", 1920, 1080, 100, true}};
    std::printf("each stream alone (one core):\n");
    for (const auto &s : streams)
        print(run(s.name, s.w, s.h, s.frames, s.jpeg));

    // The camera has two cores: keep the concurrent run on the first two CPUs.
    cpu_set_t two;
    CPU_ZERO(&two);
    CPU_SET(0, &two);
    CPU_SET(1, &two);
    // Set before the threads start, because new threads inherit the mask. A refusal only changes
    // the heading printed next.
    bool pinned = sched_setaffinity(0, sizeof two, &two) == 0;
    std::printf("all streams at once (one thread each, %s):\n", pinned ? "on 2 CPUs" : "CPUs not pinned");
    // Sized in advance, so each thread writes its own element without a lock and nothing
    // reallocates.
    std::vector<Result> results(std::size(streams));
    std::vector<std::thread> threads;
    for (size_t i = 0; i < std::size(streams); ++i)
        threads.emplace_back([&, i] {
            const auto &s = streams[i];
            results[i] = run(s.name, s.w, s.h, s.frames, s.jpeg);
        });
    for (auto &t : threads)
        t.join();
    for (const auto &r : results)
        print(r);
    return 0;
}
