// The video configuration reader over configuration files.
#include "video_platform.h"
#include "test_support.h"
#include "videocomm.h"
#include "videod.h"
#include "videod_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

using namespace testing_support;

namespace {

// Each test gets its own temporary directory and a zeroed context. The body writes a configuration
// text, parses it into config_ and checks the fields, and TearDown then releases what the parse
// allocated.
class VideoConfiguration : public ::testing::Test {
protected:
    // Runs even when an ASSERT has ended the test early. Videod_Config_Free therefore has to cope
    // with a context whose parse failed.
    void TearDown() override { Videod_Config_Free(&config_); }

    // The empty callback takes the place of the wait between read attempts, so a failing read does
    // not slow the test. The file is replaced on every call, so one test can parse several texts
    // in turn.
    int parse(const std::string &contents)
    {
        write_file(path_, contents);
        return Videod_Config_Parse(&config_, path_.c_str(), [](int) {});
    }

    // Must stay above path_, whose initializer calls dir_.file(); members are initialized in the
    // order of their declaration.
    TempDir dir_;
    std::string path_ = dir_.file("/device.conf");
    // The braces zero the counts and pointers, so releasing the context before the first parse
    // finds nothing to free.
    VideoContext config_{};
};

// I1 has no MaxResolution and no crop keys. The capture size therefore comes from I0 alone,
// 1920x1080.
TEST_F(VideoConfiguration, TwoImagesOnOneImageSource)
{
    // Set to 1 first, so that the 0 checked at the end can only come from the 50hz key.
    IspFrameRate30 = 1;
    ASSERT_EQ(parse("Image.Count=2\n"
                    "Image.Prifix=I\n"
                    "Image.I0.Appearance.MaxResolution=1920x1080\n"
                    "Image.I0.Appearance.Resolution=1920x1080\n"
                    "Image.I0.Appearance.CropWindow.XPos=8\n"
                    "Image.I0.Appearance.CropWindow.YPos=4\n"
                    "Image.I1.Appearance.Resolution=640x360\n"
                    "ImageSource.Count=1\n"
                    "ImageSource.Prifix=S\n"
                    "ImageSource.S0.Overlay.Text.Enabled=YES\n"
                    "ImageSource.S0.Video.DetectedType=50hz\n"),
              0);
    EXPECT_EQ(config_.image_count, 2);
    EXPECT_EQ(config_.capture_width, 1920);
    EXPECT_EQ(config_.size3_height, 1080);
    // No key sets the limit, so this is kDefaultStreamClientLimit.
    EXPECT_EQ(config_.stream_client_limit, 20);
    EXPECT_EQ(config_.osd_enable, 1);
    const VideoStreamOpt &i0 = config_.stream_settings[0];
    const VideoStreamOpt &i1 = config_.stream_settings[1];
    EXPECT_EQ(i0.index, 0);
    EXPECT_EQ(i0.req_width, 1920);
    EXPECT_EQ(i0.crop_x, 8);
    EXPECT_EQ(i0.crop_y, 4);
    EXPECT_EQ(i1.index, 1);
    // One Resolution key fills both the configured and the requested size; the two checks on i1
    // look at one half of each.
    EXPECT_EQ(i1.width, 640);
    EXPECT_EQ(i1.req_height, 360);
    EXPECT_EQ(i0.osd, 1);
    EXPECT_EQ(i1.osd, 1) << "both images take the text switch of image source 0";
    EXPECT_STREQ(i0.codec, "") << "no codec is configured";
    EXPECT_EQ(IspFrameRate30.load(), 0);
    // The flag is shared by the whole process, so it is put back to 1 for whichever test runs
    // next.
    IspFrameRate30 = 1;
}

TEST_F(VideoConfiguration, MissingAndMalformedKeys)
{
    // A case with result 0 must also pass the checks on counts, pointers and sizes in the loop;
    // one with -1 is checked for its result alone.
    struct Case {
        const char *name;
        const char *contents;
        int result;
    };
    // A MaxResolution that is present but unusable fails the whole parse, while a missing one is
    // accepted and leaves the capture size at 0. A malformed Resolution of a single image is
    // tolerated too, and that image keeps width 0.
    const Case cases[] = {
        {"EmptyStore", "", 0},
        {"ZeroHeightMaxResolution", "Image.I0.Appearance.MaxResolution=1920x0\n", -1},
        {"UnparsableMaxResolution", "Image.I0.Appearance.MaxResolution=wide\n", -1},
        {"MissingMaxResolution", "Image.Count=1\n", 0},
        {"MalformedImageResolution", "Image.Count=1\nImage.I0.Appearance.Resolution=huge\n", 0},
        {"NegativeImageCount", "Image.Count=-3\n", 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // Releases the arrays of the preceding case before the next parse fills the context again.
        // In the first round it runs on a context that was never parsed.
        Videod_Config_Free(&config_);
        // Cleared by hand so that a size left by an earlier case cannot affect the check for 0
        // below.
        config_.capture_width = config_.capture_height = 0;
        EXPECT_EQ(parse(c.contents), c.result);
        if (c.result == 0) {
            EXPECT_GE(config_.image_count, 0);
            EXPECT_EQ(config_.capture_width, 0);
            // Count and array go together: a count above 0 needs an array, and a count of 0 needs
            // a null pointer. Count=-3 has to end up as 0 with no array.
            EXPECT_EQ(config_.image_count > 0, config_.stream_settings != nullptr);
            for (int i = 0; i < config_.image_count; ++i)
                EXPECT_EQ(config_.stream_settings[i].width, 0);
        }
    }
    // A null path is refused with -1. The callback is left to its default here.
    EXPECT_EQ(Videod_Config_Parse(&config_, nullptr), -1);
}

// There are no Prifix keys in this text, so it also shows that S is the default section prefix of
// image sources.
TEST_F(VideoConfiguration, MaskWindowsAndSourceSwitches)
{
    ASSERT_EQ(parse("ImageSource.Count=2\n"
                    "ImageSource.S0.Video.DeNoise=yes\n"
                    "ImageSource.S0.Video.DeNoiseStrength=5\n"
                    "ImageSource.S0.Video.Mirror=NO\n"
                    "ImageSource.S0.Video.Flip=maybe\n"
                    "ImageSource.S0.Overlay.MaskWindows.MaxCnt=2\n"
                    "ImageSource.S0.Overlay.MaskWindows.Enabled=yes\n"
                    "ImageSource.S0.Overlay.MaskWindows.Color=black\n"
                    "ImageSource.S0.Overlay.MaskWindows.M0.Name=door\n"
                    "ImageSource.S0.Overlay.MaskWindows.M0.Enabled=yes\n"
                    "ImageSource.S0.Overlay.MaskWindows.M0.Xpos=10\n"
                    "ImageSource.S0.Overlay.MaskWindows.M0.Ypos=20\n"
                    "ImageSource.S0.Overlay.MaskWindows.M0.Width=30\n"
                    "ImageSource.S0.Overlay.MaskWindows.M0.Height=40\n"
                    "ImageSource.S0.Overlay.MaskWindows.M1.Name=a-name-much-longer-than-thirty-one-characters\n"
                    "ImageSource.S0.Motion.MaxCnt=4\n"
                    "ImageSource.S1.Overlay.MaskWindows.MaxCnt=0\n"
                    "ImageSource.S1.Overlay.MaskWindows.M0.Name=ignored\n"),
              0);
    // Fatal on purpose, because image_sources[1] is read further down; the same holds for
    // mask_count and masks[1].
    ASSERT_EQ(config_.image_source_count, 2);
    const ImageSourceConfig &s0 = config_.image_sources[0];
    EXPECT_EQ(s0.DeNoise, 1);
    EXPECT_EQ(s0.DeNoiseStrength, 5);
    EXPECT_EQ(s0.Mirror, 0);
    EXPECT_EQ(s0.Flip, 0) << "other words leave it";
    EXPECT_EQ(s0.masks_enabled, 1);
    EXPECT_EQ(s0.motion_window_count, 4);
    ASSERT_EQ(s0.mask_count, 2);
    EXPECT_STREQ(s0.masks[0].name, "door");
    EXPECT_STREQ(s0.masks[0].colour, "black");
    // Color is given once for all mask windows of the source, and M1, which has no colour of its
    // own, must receive it as well.
    EXPECT_STREQ(s0.masks[1].colour, "black");
    EXPECT_EQ(s0.masks[0].enabled, 1);
    EXPECT_EQ(s0.masks[0].x, 10);
    EXPECT_EQ(s0.masks[0].height, 40);
    // The Enabled key of the group sets masks_enabled only; M1 has no Enabled key and stays off.
    EXPECT_EQ(s0.masks[1].enabled, 0);
    // The expected text has 31 characters, which with the terminating NUL makes 32 bytes.
    EXPECT_STREQ(s0.masks[1].name, "a-name-much-longer-than-thirty-") << "cut to the field";
    // With MaxCnt=0 no window array is allocated, so the M0.Name key of S1 has nowhere to go and
    // is not an error.
    EXPECT_EQ(config_.image_sources[1].mask_count, 0);
    EXPECT_EQ(config_.image_sources[1].masks, nullptr);
}

// The store may appear late: it is read when it becomes readable on the last attempt,
// and the reading fails when it never does.
int attempts_seen = 0;
// Kept at namespace scope, like attempts_seen, so that the callbacks can reach it without
// capturing anything.
std::string late_path;

// The callback gets the number of the attempt that has just failed, from 1 to 10. Writing the file
// in call 10 makes it readable for the eleventh and last attempt.
TEST_F(VideoConfiguration, RetriesUntilTheEleventhAttempt)
{
    late_path = path_;
    attempts_seen = 0;
    // The file must not exist at the first attempt, otherwise the callback would not run at all.
    std::remove(path_.c_str());
    ASSERT_EQ(Videod_Config_Parse(&config_, path_.c_str(),
                                  [](int attempt) {
                                      attempts_seen = attempt;
                                      if (attempt == 10)
                                          write_file(late_path, "Image.Count=1\n");
                                  }),
              0);
    EXPECT_EQ(attempts_seen, 10);
    EXPECT_EQ(config_.image_count, 1);

    // Drops the result of the first half, so the failing parse starts from a released context.
    Videod_Config_Free(&config_);
    attempts_seen = 0;
    std::string absent = dir_.file("/absent.conf");
    EXPECT_EQ(Videod_Config_Parse(&config_, absent.c_str(), [](int attempt) { attempts_seen = attempt; }), -1);
    EXPECT_EQ(attempts_seen, 10) << "eleven attempts, ten waits";
}

} // namespace
