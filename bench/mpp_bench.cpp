// Media platform throughput: a 1920x1080 30 fps H.264 channel, 1280x720 and 640x360
// H.264 channels and a 640x360 JPEG channel for about 10 s, first with the neutral
// picture, then with every picture stage of the ISP, the video input and the VPSS group
// active. Prints frames per second per channel, CPU use of the process and
// capture-to-GetStream latency (median, p99), and before that the milliseconds each
// picture stage takes on one 1920x1080 frame.
#include "internal.h"
#include "picture_stages.h"
#include "pipeline_fixture.h"

#include "mpi_isp.h"
#include "mpi_sys.h"
#include "mpi_venc.h"
#include "mpi_vi.h"
#include "mpi_vpss.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <cstdio>
#include <poll.h>
#include <sys/resource.h>
#include <thread>
#include <vector>

namespace {

// True when the call returned 0. Callers chain it with || or &&, so the first failing call prints
// its name and code and the later ones are not made.
bool ok(HI_S32 e, const char *what) {
    if (e) fprintf(stderr, "%s failed with %#x\n", what, static_cast<unsigned>(e));
    return e == 0;
}

// The union member filled has to match the type: H.264 also sets a constant bit rate, while JPEG
// leaves the rate control zeroed. The third size field grows with the picture: 1920x1080 gives
// 1920 * 1080 * 2 = 4147200 bytes.
VENC_CHN_ATTR_S attr(HI_U32 type, HI_U32 w, HI_U32 h) {
    VENC_CHN_ATTR_S a{};
    a.stVeAttr.enType = type;
    if (type == PT_H264) {
        a.stVeAttr.stAttrH264e = {w, h, w * h * 2, 1, 1, 0, 1, 0, 0, w, h};
        a.stRcAttr.enRcMode = VENC_RC_MODE_H264CBRv2;
        // The width alone picks the rate: 1920 gets 4096 kbit/s, while 1280 and 640 both get 1024.
        a.stRcAttr.stAttrH264Cbr = {30, 1, 30, 30, w >= 1920 ? 4096u : 1024u, 1};
    } else {
        a.stVeAttr.stAttrJpeg = {w, h, w * h * 2, 1, 0, 0, w, h};
    }
    return a;
}

// User plus system time of the whole process, so the platform's own threads count too and the
// figure can grow faster than the wall clock.
double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Milliseconds per 1920x1080 frame of each picture stage, called alone on a drawn frame.
void time_stages() {
    using namespace mpp::internal;
    constexpr int kFrames = 30;
    auto picture = make_picture(1920, 1080);
    // A separate copy, because the VPSS stage compares a picture with an earlier one. Its lambda
    // then stores each result here as the reference for the next round.
    std::shared_ptr<const Picture> previous = std::make_shared<Picture>(*picture);
    const double wb[3] = {1.0, 0.62, 0.75};
    uint8_t weights[AE_ZONE_ROW][AE_ZONE_COLUMN];
    // Every zone weighs 1 except one at 15, the same zone and weight that activate_stages sets for
    // the live run.
    memset(weights, 1, sizeof weights);
    weights[7][8] = 15;
    Scene scene;
    const struct {
        const char *name;
        std::function<void(uint32_t)> run;
    } stages[] = {
        {"scene (test pattern)", [&](uint32_t f) { stage_scene(*picture, f, scene); }},
        {"exposure metering", [&](uint32_t) { scene_metering(*picture, weights); }},
        {"exposure", [&](uint32_t) { stage_exposure(*picture, 0.8); }},
        {"white balance", [&](uint32_t) { stage_white_balance(*picture, wb); }},
        {"ISP noise reduction", [&](uint32_t) { stage_noise_reduction(*picture, 255); }},
        {"sharpening", [&](uint32_t) { stage_sharpen(*picture, 255); }},
        {"WDR", [&](uint32_t) { stage_wdr(*picture, 255); }},
        {"VPSS noise reduction", [&](uint32_t) { previous = vpss_noise_reduction(picture, previous, 16, 16); }},
    };
    printf("%-22s %10s\n", "stage at 1920x1080", "ms/frame");
    double total = 0;
    for (const auto &stage : stages) {
        // Drawn again before the clock starts, so that one stage does not begin with what the
        // previous one left in the picture. Within a stage the 30 rounds run without a redraw.
        stage_scene(*picture, 0, scene);
        const auto t0 = std::chrono::steady_clock::now();
        for (uint32_t f = 0; f < kFrames; ++f) stage.run(f);
        const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count() / kFrames;
        // The sum of the per-stage means, printed beside the 33.3 ms that one frame may last at 30
        // fps.
        total += ms;
        printf("%-22s %10.2f\n", stage.name, ms);
    }
    printf("%-22s %10.2f (one frame every %.1f ms at 30 fps)\n\n", "all stages", total, 1000.0 / 30);
}

// Turns every stage on: a dark scene under a gain ceiling, weighted zones, manual white
// balance, the ISP's noise reduction, sharpening and WDR, a colour-space change and the
// VPSS group's noise reduction.
bool activate_stages() {
    mpp::isp::set_scene_exposure(34000);
    ISP_ME_ATTR_EX_S me{};
    ISP_AE_ATTR_S ae{};
    ISP_DENOISE_ATTR_S nr{};
    ISP_SHARPEN_ATTR_S sharpen{};
    ISP_DRC_ATTR_S drc{};
    // Everything is read before anything is written: the setters take whole structures, so the
    // fields not changed below keep their current values.
    if (!ok(HI_MPI_ISP_GetMEAttrEx(&me), "GetMEAttrEx") || !ok(HI_MPI_ISP_GetAEAttr(&ae), "GetAEAttr") ||
        !ok(HI_MPI_ISP_GetDenoiseAttr(&nr), "GetDenoiseAttr") || !ok(HI_MPI_ISP_GetSharpenAttr(&sharpen), "GetSharpenAttr") ||
        !ok(HI_MPI_ISP_GetDRCAttr(&drc), "GetDRCAttr"))
        return false;
    me.u32SysGain = 16 * 1024;
    ae.u8Weight[7][8] = 15;
    // Manual mode goes with the enable flag here and in the two stages below, so the fixed target
    // of 255 applies instead of an automatic strength.
    nr.bEnable = nr.bManualEnable = HI_TRUE;
    nr.u8ThreshTarget = 255;
    sharpen.bEnable = sharpen.bManualEnable = HI_TRUE;
    sharpen.u8StrengthTarget = 255;
    drc.bDRCEnable = drc.bDRCManualEnable = HI_TRUE;
    drc.u32StrengthTarget = 255;
    // The same balance as in time_stages: 374 / 602 is about 0.62 and 452 / 602 about 0.75.
    const ISP_MWB_ATTR_S mwb{602, 374, 452};
    const VI_CSC_ATTR_S csc{0, 60, 60, 55, 60};
    VPSS_GRP_ATTR_S grp{};
    const VPSS_CHN_NR_PARAM_S vpss_nr{16, 16, 0};
    // The order matters for the group: its attributes are read into the zeroed structure, the
    // comma expression sets the noise reduction flag, and only then are they written back.
    return ok(HI_MPI_ISP_SetMEAttrEx(&me), "SetMEAttrEx") && ok(HI_MPI_ISP_SetAEAttr(&ae), "SetAEAttr") &&
           ok(HI_MPI_ISP_SetDenoiseAttr(&nr), "SetDenoiseAttr") && ok(HI_MPI_ISP_SetSharpenAttr(&sharpen), "SetSharpenAttr") &&
           ok(HI_MPI_ISP_SetDRCAttr(&drc), "SetDRCAttr") && ok(HI_MPI_ISP_SetWBType(OP_TYPE_MANUAL), "SetWBType") &&
           ok(HI_MPI_ISP_SetMWBAttr(&mwb), "SetMWBAttr") && ok(HI_MPI_VI_SetCSCAttr(0, &csc), "VI_SetCSCAttr") &&
           ok(HI_MPI_VPSS_GetGrpAttr(0, &grp), "GetGrpAttr") && (grp.bNrEn = HI_TRUE, ok(HI_MPI_VPSS_SetGrpAttr(0, &grp), "SetGrpAttr")) &&
           ok(HI_MPI_VPSS_SetChnNrParam(0, 0, &vpss_nr), "SetChnNrParam");
}

} // namespace

// The argument is the length of each of the two runs, so the default measures for 20 s in all.
// Text that is not a number becomes 0 and is raised to 1.
int main(int argc, char **argv) {
    const int seconds = argc > 1 ? std::max(1, atoi(argv[1])) : 10;
    // Timed before the pipeline exists, so that live video work does not compete for the
    // processor.
    time_stages();
    // The media core, sensor, video input, ISP and VPSS group 0 as the video pipeline
    // brings them up.
    mpp_test::Pipeline pipeline(1920, 1080, 30);
    if (!ok(pipeline.bring_up_error(), "pipeline bring-up")) return 1;

    struct Channel {
        // venc serves as encoder channel and as group number; vpss is the channel of VPSS group 0
        // that feeds it.
        int venc, vpss;
        VENC_CHN_ATTR_S attr;
        const char *name;
        std::vector<double> latency_ms;
        int frames = 0;
    } channels[] = {{0, 0, attr(PT_H264, 1920, 1080), "H.264 1920x1080", {}, 0},
                    {1, 1, attr(PT_H264, 1280, 720), "H.264 1280x720", {}, 0},
                    {2, 3, attr(PT_H264, 640, 360), "H.264 640x360", {}, 0},
                    {3, 4, attr(PT_JPEG, 640, 360), "JPEG 640x360", {}, 0}};
    std::vector<pollfd> fds;
    for (auto &c : channels) {
        // The bind comes last, so pictures start to flow only when the encoder channel is
        // registered and receiving.
        MPP_CHN_S src{HI_ID_VPSS, 0, c.vpss}, dst{HI_ID_GROUP, c.venc, 0};
        if (!ok(HI_MPI_VENC_CreateGroup(c.venc), "CreateGroup") || !ok(HI_MPI_VENC_CreateChn(c.venc, &c.attr), "CreateChn") ||
            !ok(HI_MPI_VENC_SetMaxStreamCnt(c.venc, 5), "SetMaxStreamCnt") ||
            !ok(HI_MPI_VENC_RegisterChn(c.venc, c.venc), "RegisterChn") || !ok(HI_MPI_VENC_StartRecvPic(c.venc), "StartRecvPic") ||
            !ok(HI_MPI_SYS_Bind(&src, &dst), "Bind"))
            return 1;
        // Pushed in the order of channels, which lets the loop in run use one index for both.
        fds.push_back(pollfd{HI_MPI_VENC_GetFd(c.venc), POLLIN, 0});
    }

    auto run = [&](const char *title) {
        // Both runs share the channels, so the first run's samples must go before the second
        // starts.
        for (auto &c : channels) c.latency_ms.clear(), c.frames = 0;
        const double cpu0 = cpu_seconds();
        const auto t0 = std::chrono::steady_clock::now(), end = t0 + std::chrono::seconds(seconds);
        std::vector<VENC_PACK_S> packs(64);
        while (std::chrono::steady_clock::now() < end) {
            // The 200 ms limit lets the loop look at the end time even when no channel delivers; a
            // timeout or an error just tries again.
            if (poll(fds.data(), fds.size(), 200) <= 0) continue;
            for (size_t i = 0; i < fds.size(); ++i) {
                if (!(fds[i].revents & POLLIN)) continue;
                Channel &c = channels[i];
                VENC_STREAM_S stream{packs.data(), HI_U32(packs.size()), 0, {}};
                if (HI_MPI_VENC_GetStream(c.venc, &stream, HI_FALSE) != 0) continue;
                HI_U64 now = 0;
                HI_MPI_SYS_GetCurPts(&now);
                // Both times are in microseconds, hence the division to milliseconds. The first
                // pack's time stamp stands for the whole frame, and time spent serving earlier
                // channels in this pass counts as latency.
                c.latency_ms.push_back(double(now - packs[0].u64PTS) / 1000.0);
                ++c.frames;
                // Each stream that was fetched has to be given back, or its buffer space stays
                // taken and the encoder runs out of room.
                HI_MPI_VENC_ReleaseStream(c.venc, &stream);
            }
        }
        // Measured rather than taken from seconds, because the last poll can overrun the end.
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        const double cpu = cpu_seconds() - cpu0;
        printf("%s\n%-18s %8s %12s %12s\n", title, "channel", "fps", "median ms", "p99 ms");
        for (auto &c : channels) {
            std::sort(c.latency_ms.begin(), c.latency_ms.end());
            // With 300 samples the median is the one at index 150 and p99 the one at 300 * 99 /
            // 100 = 297. A channel without frames prints 0.0.
            const size_t n = c.latency_ms.size();
            printf("%-18s %8.2f %12.1f %12.1f\n", c.name, c.frames / wall, n ? c.latency_ms[n / 2] : 0.0,
                   n ? c.latency_ms[std::min(n - 1, n * 99 / 100)] : 0.0);
        }
        // 100% means one core kept busy, so two busy cores print 200%.
        printf("CPU use: %.0f%% of one core (%.2f s CPU in %.2f s, %u cores online)\n", 100.0 * cpu / wall, cpu, wall,
               std::thread::hardware_concurrency());
    };
    run("Neutral picture (no stage active)");
    // The settings act on the running pipeline, and the same channels and descriptors serve the
    // second run.
    if (!activate_stages()) return 1;
    printf("\n");
    run("Every picture stage active");
    return 0;
}
