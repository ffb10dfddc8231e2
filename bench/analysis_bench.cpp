// The client's picture analysis on the 320 x 240 grey copy: CPU microseconds of one motion
// measurement of three regions (each a third of the picture, every pixel changed) and of
// one sharpness measurement of the middle third (a vertical strip, the picture's full height).
//
// Usage: analysis_bench [ROUNDS, default 2000]
#include "analysis.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <vector>

namespace {

double cpu_seconds()
{
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) + static_cast<double>(now.tv_nsec) / 1e9;
}

} // namespace

int main(int argc, char **argv)
{
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 2000;
    std::vector<std::uint8_t> pictures[2] = {std::vector<std::uint8_t>(kAnalysisPictureBytes),
                                             std::vector<std::uint8_t>(kAnalysisPictureBytes)};
    for (int i = 0; i < kAnalysisPictureBytes; ++i) {
        pictures[0][static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7);
        pictures[1][static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + 100);
    }
    CMotionDetection detector;
    detector.AddRegion(5, 20, 0.0, 0.0, 0.33, 0.99);
    detector.AddRegion(5, 20, 0.33, 0.0, 0.66, 0.99);
    detector.AddRegion(5, 20, 0.66, 0.0, 0.99, 0.99);
    DrawContext context;
    context.motion.on = 1;
    SDK_MDSetting setting{};
    detector.ProcessFrame(nullptr, pictures[0].data(), context, setting, 0);
    int alarms = 0;
    double start = cpu_seconds();
    for (int i = 0; i < rounds; ++i)
        alarms += detector.ProcessFrame(nullptr, pictures[(i + 1) % 2].data(), context, setting,
                                        static_cast<std::uint32_t>(i));
    const double motion = (cpu_seconds() - start) / rounds * 1e6;

    double sum = 0;
    start = cpu_seconds();
    for (int i = 0; i < rounds; ++i)
        sum += measure_sharpness(pictures[i % 2].data(), kAnalysisPictureWidth, kAnalysisPictureHeight,
                                 {1.0 / 3, 0.0, 2.0 / 3, 1.0}, 0);
    const double sharpness = (cpu_seconds() - start) / rounds * 1e6;

    std::printf("motion, 3 regions of 320x240: %.1f us per measurement (%d of %d with motion)\n", motion, alarms,
                rounds);
    std::printf("sharpness, the middle third of 320x240: %.1f us per measurement (mean %.2f)\n", sharpness, sum / rounds);
    return 0;
}
