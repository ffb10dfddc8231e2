// The stream-profile files, the capture file and the connection-count file.
#include "stream_files.h"

#include "stream_state.h"
#include "stream_status_writer.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>
#include <vector>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;

namespace {

// The base record of the tests below, which copy it and change a few fields. It starts from {}, so
// gop, audio, the crop offsets and the quality limits are 0 and their items stay out of the text.
StreamProfile h264_cbr()
{
    StreamProfile p{};
    p.video.source = 0;
    std::strcpy(p.video.codecName, "H264");
    p.video.codecId = CODEC_ID_H264;
    p.video.width = 1920;
    p.video.height = 1080;
    p.video.fps = 30;
    p.video.osd = 1;
    p.video.bMode = RATE_CBR;
    p.video.IFramePeriod = 1.5f;
    p.video.bitrate = 4000000;
    p.video.profile = 100;
    return p;
}

const char kItem1[] = "<index>0</index><codec>H264</codec><resolution>1920x1080</resolution><fps>30</fps><osd>1</osd>";

// The whole text is compared, so the order of the items is fixed as well as their values. Which
// items appear depends on more than what the record holds: the auto profile has a bitrate of
// 4000000, yet its text has no bitrate item.
TEST(ProfileFileText, Table)
{
    StreamProfile cbr = h264_cbr();
    StreamProfile jpeg = h264_cbr();
    std::strcpy(jpeg.video.codecName, "JPEG");
    jpeg.video.codecId = CODEC_ID_JPEG;
    jpeg.video.bMode = RATE_VBR;
    std::strcpy(jpeg.video.quality, "7");
    jpeg.video.MaxBitRate = 900;
    StreamProfile vbrm = h264_cbr();
    vbrm.video.bMode = RATE_VBRM;
    vbrm.video.MaxQuality = 8;
    vbrm.video.MinQuality = 2;
    vbrm.video.MaxBitRate = 6000000;
    vbrm.video.gop = 25;
    StreamProfile with_audio = h264_cbr();
    with_audio.video.bMode = RATE_AUTO;
    with_audio.audioOn = 1;
    with_audio.audio.source = 1;
    std::strcpy(with_audio.audio.codecName, "g.711_u-law");
    // One offset other than 0 is enough to write both items: offsety 16 also brings an offsetx of
    // 0.
    StreamProfile offset = h264_cbr();
    offset.video.offsety = 16;

    struct {
        const char *name;
        StreamProfile profile;
        std::string text;
    } cases[] = {
        {"H.264 cbr: items 1, 2, 4, 7, 9", cbr,
         std::string(kItem1) + "<bMode>1</bMode><IFramePeriod>1.500000</IFramePeriod><bitrate>4000000</bitrate>"
                               "<profile>100</profile>"},
        {"JPEG fixed quality: items 1, 4, 5, 9", jpeg,
         "<index>0</index><codec>JPEG</codec><resolution>1920x1080</resolution><fps>30</fps><osd>1</osd>"
         "<IFramePeriod>1.500000</IFramePeriod><quality>7</quality><MaxBitRate>900</MaxBitRate><profile>100</profile>"},
        {"vbrm with gop", vbrm,
         std::string(kItem1) + "<bMode>3</bMode><IFramePeriod>1.500000</IFramePeriod><MaxQuality>8</MaxQuality>"
                               "<MinQuality>2</MinQuality><MaxBitRate>6000000</MaxBitRate><gop>25</gop>"
                               "<profile>100</profile>"},
        {"auto with audio", with_audio,
         std::string(kItem1) + "<bMode>2</bMode><IFramePeriod>1.500000</IFramePeriod><profile>100</profile>"
                               "<asource>1</asource><acodec>g.711_u-law</acodec>"},
        {"crop offset", offset,
         std::string(kItem1) + "<bMode>1</bMode><offsetx>0</offsetx><offsety>16</offsety>"
                               "<IFramePeriod>1.500000</IFramePeriod><bitrate>4000000</bitrate><profile>100</profile>"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(stream_profile_file_text(c.profile), c.text) << c.name;
}

class StatusFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        mkdir((root_.path() + "/tmp").c_str(), 0755);
        // The ONVIF stand-in records each notification.
        write_file(root_.file("/etc/init.d/onvif.sh"),
                   "#!/bin/sh\necho \"$*\" >> \"$(dirname \"$0\")/../../onvif.log\"\n");
        // The writer starts the script directly, without a shell, so it needs the execute bit;
        // otherwise the spawn fails and onvif.log stays empty.
        chmod(root_.file("/etc/init.d/onvif.sh").c_str(), 0755);
    }
    void TearDown() override
    {
        // A counts request carries no path, so one still pending would be written under whatever
        // root is set by then. The flush must therefore come before unsetenv.
        stream_status_flush();
        unsetenv("CAMERA_ROOT");
    }
    std::string file(const char *rel) const { return read_file(root_.path() + rel); }
    // The notifications and counts asked for so far, once the status writer has done them.
    std::string notified()
    {
        // The writer waits for each script to exit, so after the flush the log is complete. EXPECT
        // and not ASSERT, because an ASSERT macro cannot be used in a function that returns a
        // value.
        EXPECT_TRUE(stream_status_flush());
        return file("/onvif.log");
    }
    TempDir root_;
};

TEST_F(StatusFiles, ProfileFileIsRewrittenAndNotifiedOnlyOnChange)
{
    StreamProfile p = h264_cbr();
    std::string text = stream_profile_file_text(p);
    EXPECT_EQ(save_profile_file(3, &p), static_cast<int>(text.size()));
    EXPECT_EQ(file("/tmp/profile3"), text);
    EXPECT_EQ(notified(), "media\n");
    struct stat first{};
    stat((root_.path() + "/tmp/profile3").c_str(), &first);

    save_profile_file(3, &p); // unchanged: not touched, no notification
    struct stat second{};
    stat((root_.path() + "/tmp/profile3").c_str(), &second);
    // An unchanged inode shows that no new file was put in place of the old one, and the log below
    // still holds a single line.
    EXPECT_EQ(first.st_ino, second.st_ino);
    EXPECT_EQ(notified(), "media\n");
    EXPECT_EQ(second.st_mode & 0777, 0644u);

    p.video.fps = 15;
    save_profile_file(3, &p);
    EXPECT_NE(file("/tmp/profile3").find("<fps>15</fps>"), std::string::npos);
    EXPECT_EQ(notified(), "media\nmedia\n");

    char buf[kProfileFileMax + 1];
    int length = stream_config_read_profile_file(3, buf);
    EXPECT_EQ(length, static_cast<int>(std::strlen(buf)));
    EXPECT_EQ(buf, file("/tmp/profile3"));
    EXPECT_EQ(stream_config_read_profile_file(4, buf), -1);
}

TEST_F(StatusFiles, CaptureFileListsEveryProfileOfTheCount)
{
    auto info = std::make_unique<StreamInfo>();
    // profileCount stays 0 here, so the length of the list comes from profileCount2 alone.
    info->profileCount2 = 3;
    info->profiles[0].video.width = 1920;
    info->profiles[0].video.height = 1080;
    info->profiles[1].video.width = 1280;
    info->profiles[1].video.height = 720;
    // profile 2 has no section: its record's zero values are listed
    EXPECT_EQ(stream_capture_info_text(*info), "<num>3</num><s0>1920x1080</s0><s0>1280x720</s0><s0>0x0</s0>");
    Stream_SetCaptureInfo(info.get());
    EXPECT_EQ(file("/tmp/capture.cfg"), stream_capture_info_text(*info));
}

TEST_F(StatusFiles, ConnectionCountFileAndItsLock)
{
    int none[kStreamProfileMax] = {};
    EXPECT_EQ(stream_connect_num_text(none), "0,0,0,0,0,0,0,0,0,0,0,\n0\n");
    // The counts after the third default to 0, and the last line is the sum: 2 + 0 + 1 = 3.
    int some[kStreamProfileMax] = {2, 0, 1};
    EXPECT_EQ(stream_connect_num_text(some), "2,0,1,0,0,0,0,0,0,0,0,\n3\n");

    EXPECT_EQ(stream_write_connect_num(some), 0);
    EXPECT_EQ(file("/tmp/RtspConnectNum.txt"), "2,0,1,0,0,0,0,0,0,0,0,\n3\n");
    struct stat st{};
    ASSERT_EQ(stat((root_.path() + "/tmp/RtspConnectNum.txt").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_NE(access((root_.path() + "/tmp/RtspConNumLCK.lck").c_str(), F_OK), 0) << "the owner removes its lock";

    // Another writer holds the lock: nothing is written and the lock stays its owner's.
    std::string lock = root_.path() + "/tmp/RtspConNumLCK.lck";
    // A freshly made empty file is enough to hold the lock: its existence and age count, not its
    // content.
    write_file(lock, "");
    EXPECT_EQ(stream_write_connect_num(none), kConnectNumLocked);
    EXPECT_EQ(file("/tmp/RtspConnectNum.txt"), "2,0,1,0,0,0,0,0,0,0,0,\n3\n");
    EXPECT_EQ(access(lock.c_str(), F_OK), 0);

    // A lock left behind long ago by a writer that died is taken over.
    timespec old[2] = {{time(nullptr) - 60, 0}, {time(nullptr) - 60, 0}};
    // Sets the lock's times 60 seconds back, well past the few seconds after which a lock counts
    // as abandoned.
    utimensat(AT_FDCWD, lock.c_str(), old, 0);
    // This write goes through the writer thread and takes its numbers from g_profileClientCount,
    // not from some. The expected zeros rely on those global counts being 0 when the test runs.
    EXPECT_EQ(Stream_UpdateRtspConnectionFile(), 0);
    ASSERT_TRUE(stream_status_flush());
    EXPECT_EQ(file("/tmp/RtspConnectNum.txt"), "0,0,0,0,0,0,0,0,0,0,0,\n0\n");
    EXPECT_NE(access(lock.c_str(), F_OK), 0);
}

// Profile threads of every slot join and leave at once, each telling the counts file as
// it does; while the first bursts run another process holds the file's lock. After each
// burst the file holds exactly the counts: no update is lost, none older wins.
TEST_F(StatusFiles, CountsFileIsExactAfterEveryBurstOfJoinsAndLeaves)
{
    std::string lock = root_.path() + "/tmp/RtspConNumLCK.lck";
    for (int burst = 0; burst < 6; ++burst) {
        if (burst < 2)
            write_file(lock, ""); // another process writes the file just now
        int expected[kStreamProfileMax] = {};
        std::vector<std::thread> threads;
        for (int slot = 0; slot < kStreamProfileMax; ++slot) {
            // Each thread has a final count of its own to leave behind: slot 4 in burst 1 ends at
            // (12 + 1) % 7 = 6.
            expected[slot] = (slot * 3 + burst) % 7;
            threads.emplace_back([slot, burst, &expected] {
                for (int change = 0; change < 40; ++change) {
                    g_profileClientCount[slot] = (change * 5 + slot + burst) % 9;
                    Stream_UpdateRtspConnectionFile();
                }
                // The count has to be stored before the request. The writer clears its pending
                // flag first and reads the counts afterwards, so a request made after the store
                // leads to a write that sees it; the other way round, the last value could be
                // missed with no request following.
                g_profileClientCount[slot] = expected[slot];
                Stream_UpdateRtspConnectionFile();
            });
        }
        for (std::thread &t : threads)
            t.join();
        if (burst < 2) {
            // The writer tries again about every 50 ms and keeps the request pending, so a 200 ms
            // flush must time out. The lock is still too young to be taken over.
            EXPECT_FALSE(stream_status_flush(std::chrono::milliseconds(200))) << "the other process's lock is respected";
            std::remove(lock.c_str());
        }
        ASSERT_TRUE(stream_status_flush()) << "burst " << burst;
        EXPECT_EQ(file("/tmp/RtspConnectNum.txt"), stream_connect_num_text(expected)) << "burst " << burst;
    }
    // The counts are global to the test program; left as they are, they would show up in a later
    // test that expects zeros.
    for (auto &count : g_profileClientCount)
        count = 0;
}

} // namespace
