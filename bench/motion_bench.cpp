// Motion detection: CPU microseconds of the detection unit's analysis of one 1920x1080
// picture (luma scaled to 960x576, SAD map against the previous one), microseconds of
// one evaluation of four windows, and the CPU share of motion detection on a 1920x1080
// 30 fps video input (every 5th picture analysed), measured as the difference between
// the input alone and the input with a detection channel and its reader.
//
// Usage: motion_bench [SECONDS per measured phase, default 10]
#include "internal.h"

#include "motion_window.h"
#include "pipeline_fixture.h"

#include "mpi_isp.h"
#include "mpi_sys.h"
#include "mpi_vda.h"
#include "mpi_vi.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

bool ok(HI_S32 e, const char *what)
{
    if (e)
        std::fprintf(stderr, "%s failed with %#x\n", what, static_cast<unsigned>(e));
    return e == 0;
}

// CPU time of the calling thread in microseconds: on a shared machine the wall clock
// also counts the time other processes had the core.
double thread_cpu_us()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e6 + double(t.tv_nsec) / 1e3;
}

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

VDA_CHN_ATTR_S detection_attr(HI_U32 interval)
{
    VDA_CHN_ATTR_S a{};
    a.enWorkMode = VDA_WORK_MODE_MD;
    a.stMdAttr = {VDA_ALG_BG, VDA_MB_16PIXEL, VDA_MB_SAD_8BIT, VDA_REF_MODE_DYNAMIC, 8, interval, 128, 100, 128};
    a.u32Width = 960;
    a.u32Height = 576;
    return a;
}

// The four windows of the evaluation: the whole picture, two halves and a corner.
MotionChannel four_windows()
{
    MotionChannel channel = motion_channel(960, 576, 4);
    const MotionUpdate windows[] = {{0, 0, 1, 0, 10000, 0, 10000, 50, 10, 1},
                                    {0, 1, 1, 0, 5000, 0, 10000, 50, 10, 1},
                                    {0, 2, 1, 5000, 10000, 0, 10000, 80, 20, 1},
                                    {0, 3, 1, 7500, 10000, 7500, 10000, 100, 1, 1}};
    for (const MotionUpdate &w : windows)
        Motion_Update_Window(channel, w.window, w);
    return channel;
}

void evaluate(MotionChannel &channel, const VDA_DATA_S &data)
{
    const MotionSadMap map{static_cast<const uint8_t *>(data.pAddr), int(data.u32MbWidth), int(data.u32MbHeight),
                           data.u32Stride};
    for (MotionWindow &w : channel.windows)
        motion_window_apply(w, Motion_Evaluate_Window(w, map), 0);
}

// Analysis and evaluation timed alone, on two drawn pictures taken in turn.
void time_steps()
{
    using namespace mpp::internal;
    constexpr int kRounds = 200;
    const VDA_CHN_ATTR_S attr = detection_attr(1);
    if (!ok(HI_MPI_VDA_CreateChn(0, &attr), "VDA_CreateChn") || !ok(HI_MPI_VDA_StartRecvPic(0), "VDA_StartRecvPic"))
        return;
    PictureRef pictures[2];
    for (int i = 0; i < 2; ++i) {
        auto p = make_picture(1920, 1080);
        draw_test_pattern(*p, static_cast<uint32_t>(i * 5));
        pictures[i] = p;
    }
    vda_receive(0, pictures[1]); // the first reference
    MotionChannel channel = four_windows();
    double analyse_us = 0, evaluate_us = 0;
    for (int round = 0; round < kRounds; ++round) {
        const double t0 = thread_cpu_us();
        vda_receive(0, pictures[round % 2]);
        const double t1 = thread_cpu_us();
        VDA_DATA_S data{};
        if (HI_MPI_VDA_GetData(0, &data) != 0)
            continue;
        const double t2 = thread_cpu_us();
        evaluate(channel, data);
        const double t3 = thread_cpu_us();
        HI_MPI_VDA_ReleaseData(0, &data);
        analyse_us += t1 - t0;
        evaluate_us += t3 - t2;
    }
    HI_MPI_VDA_DestroyChn(0);
    std::printf("analysis of one 1920x1080 picture (scaled to 960x576, SAD map): %8.1f us\n", analyse_us / kRounds);
    std::printf("evaluation of four windows:                                  %8.1f us\n", evaluate_us / kRounds);
    std::printf("per second at 30 fps, every 5th picture (6 x both):           %8.1f us = %.2f%% of one core\n",
                6 * (analyse_us + evaluate_us) / kRounds, 6 * (analyse_us + evaluate_us) / kRounds / 1e4);
}

// CPU share of one phase of `seconds`: with `detect`, a detection channel is bound to the
// input and read as the motion thread reads it.
double phase(int seconds, bool detect)
{
    const VDA_CHN_ATTR_S attr = detection_attr(5);
    const MPP_CHN_S vi{HI_ID_VIU, 0, 0}, vda{HI_ID_VDA, 0, 0};
    if (detect && (!ok(HI_MPI_VDA_CreateChn(0, &attr), "VDA_CreateChn") || !ok(HI_MPI_SYS_Bind(&vi, &vda), "Bind") ||
                   !ok(HI_MPI_VDA_StartRecvPic(0), "VDA_StartRecvPic")))
        return -1;
    MotionChannel channel = four_windows();
    int records = 0;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now(), end = t0 + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        if (!detect) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            continue;
        }
        pollfd p{HI_MPI_VDA_GetFd(0), POLLIN, 0};
        VDA_DATA_S data{};
        if (poll(&p, 1, 200) != 1 || HI_MPI_VDA_GetData(0, &data) != 0)
            continue;
        evaluate(channel, data);
        HI_MPI_VDA_ReleaseData(0, &data);
        ++records;
    }
    const double wall = std::chrono::duration<double>(Clock::now() - t0).count();
    const double share = 100.0 * (cpu_seconds() - cpu0) / wall;
    if (detect) {
        HI_MPI_VDA_StopRecvPic(0);
        HI_MPI_SYS_UnBind(&vi, &vda);
        HI_MPI_VDA_DestroyChn(0);
    }
    std::printf("%-38s CPU %5.1f%% of one core%s", detect ? "video input with motion detection:" : "video input alone:",
                share, detect ? "" : "\n");
    if (detect)
        std::printf(", %.1f detection results a second\n", records / wall);
    return share;
}

} // namespace

int main(int argc, char **argv)
{
    const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
    if (!ok(mpp_test::start_media_core(), "media core"))
        return 1;
    time_steps();

    // The video input as the video pipeline brings it up (the media core again, sensor,
    // VI, ISP; its VPSS group has no receivers here and does no work).
    mpp_test::Pipeline pipeline(1920, 1080, 30);
    if (!ok(pipeline.bring_up_error(), "pipeline bring-up"))
        return 1;
    const double alone = phase(seconds, false);
    const double with = phase(seconds, true);
    std::printf("motion detection on a 1920x1080 30 fps input:  %.1f%% of one core\n", with - alone);
    return 0;
}
