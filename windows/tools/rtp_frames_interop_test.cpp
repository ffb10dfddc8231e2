// The SDK's RTSP dialogue and frame assembly against the camera's own tavrind: rtsp-capture
// plays a stream profile over TCP, vexa-rtp-frames turns the capture into frames, and
// rtp_frames_check.py has ffmpeg and ffprobe read them (H.264 also compared, frame by
// frame, with an independent depacketisation of the same packets).
//
// With VEXA_FIXTURE_DIR set, the replies and captures are also copied there (that is how
// the checked-in tavrind fixtures were made).
#include "interop_camera.h"
#include "program_paths.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

struct Capture {
    std::string reply, packets;
};

Capture capture(const interop::Camera &camera, const std::string &path, int seconds, const std::string &name)
{
    Capture files{camera.root() + "/" + name + ".reply", camera.root() + "/" + name + ".rtp"};
    interop::ClientRun run = camera.run(RTSP_CAPTURE_PATH,
                                        {"127.0.0.1", std::to_string(camera.rtsp_port()), path,
                                         std::to_string(seconds), files.reply, files.packets},
                                        std::chrono::seconds(60));
    EXPECT_EQ(run.status, 0) << run.output << camera.log_tail();
    if (const char *keep = std::getenv("VEXA_FIXTURE_DIR")) {
        namespace fs = std::filesystem;
        fs::copy_file(files.reply, fs::path(keep) / ("tavrind-" + name + ".reply"), fs::copy_options::overwrite_existing);
        fs::copy_file(files.packets, fs::path(keep) / ("tavrind-" + name + ".rtp"), fs::copy_options::overwrite_existing);
    }
    return files;
}

void check(const interop::Camera &camera, const Capture &files, const std::vector<std::string> &expectations)
{
    std::vector<std::string> args = {RTP_FRAMES_CHECK, VEXA_RTP_FRAMES_PATH, files.reply, files.packets};
    args.insert(args.end(), expectations.begin(), expectations.end());
    interop::ClientRun run = camera.run("/usr/bin/python3", args, std::chrono::seconds(120));
    EXPECT_EQ(run.status, 0) << run.output;
    std::cout << run.output;
}

TEST(RtpFramesInterop, TavrindH264ProfileOverTcp)
{
    interop::Camera camera(interop::kImages1And2At1280x720); // the size of the checked-in capture
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    Capture files = capture(camera, "live2", 3, "h264-1280x720");
    check(camera, files, {"--expect", "video=1", "--expect", "audio=11", "--expect", "vcontrol=trackID=0", "--size",
                          "1280x720", "--independent", "--pps-decoded-plus-4"});
}

TEST(RtpFramesInterop, TavrindMjpegProfileOverTcp)
{
    interop::Camera camera("StreamProfile.S2.Codec.MJPEG.Resolution=640x360\n");
    ASSERT_TRUE(camera.started()) << camera.log_tail();
    Capture files = capture(camera, "mjpeg", 2, "mjpeg-640x360");
    check(camera, files, {"--expect", "video=0", "--expect", "audio=11", "--size", "640x360"});
}

} // namespace
