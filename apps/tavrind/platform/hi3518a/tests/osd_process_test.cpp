// End to end: the real tavrind under a temporary camera root, the test acting as the
// overlay and mask configuration services. ffmpeg decodes the streams, tesseract reads
// the burnt-in text, and the decoded pixels show the privacy mask.
#include "program_paths.h"
#include "unix_socket.h"

#include "byte_order.h"
#include "media_packet_header.h"
#include "unique_fd.h"

#include "daemon_process.h"
#include "socket_support.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>
#include <sstream>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

using namespace testing_support;

namespace {

std::optional<std::vector<uint8_t>> read_payload(int fd) {
    uint8_t raw[kMediaPacketHeaderSize];
    MediaPacketHeader h{};
    if (!read_exact(fd, raw, sizeof raw, 15000) ||
        !media_packet_header_decode(std::span<const uint8_t, kMediaPacketHeaderSize>(raw), &h))
        return std::nullopt;
    std::vector<uint8_t> payload(h.payload_size);
    if (!read_exact(fd, payload.data(), payload.size(), 15000)) return std::nullopt;
    return payload;
}

std::string run(const std::string &command) {
    std::string out;
    if (FILE *p = popen(command.c_str(), "r")) {
        char buffer[4096];
        size_t n;
        while ((n = fread(buffer, 1, sizeof buffer, p)) > 0) out.append(buffer, n);
        pclose(p);
    }
    return out;
}

// Decoded luma of the last picture of a stream file, as ffmpeg gives it.
struct Gray {
    int width = 0, height = 0;
    std::string pixels;
    double mean(int x, int y, int w, int h) const {
        double sum = 0;
        for (int r = y; r < y + h; ++r)
            for (int c = x; c < x + w; ++c) sum += uint8_t(pixels[size_t(r) * width + c]);
        return sum / (w * h);
    }
    double spread(int x, int y, int w, int h) const {
        const double m = mean(x, y, w, h);
        double sum = 0;
        for (int r = y; r < y + h; ++r)
            for (int c = x; c < x + w; ++c) sum += std::pow(uint8_t(pixels[size_t(r) * width + c]) - m, 2);
        return std::sqrt(sum / (w * h));
    }
};

Gray last_picture(const std::string &file, const char *format, int width, int height) {
    Gray g{width, height, run("ffmpeg -v error -f " + std::string(format) + " -i '" + file +
                              "' -f rawvideo -pix_fmt gray - 2>/dev/null | tail -c " +
                              std::to_string(width * height))};
    if (g.pixels.size() != size_t(width) * height) g.width = g.height = 0;
    return g;
}

// Text tesseract reads in a corner of the last picture of a stream file.
// The last text read_text gave, for failure messages.
std::string last_read;

// What tesseract reads in the crop of the file's last three pictures, one after another:
// the text stands over a moving picture, and one reading of one picture may miss a sign.
// The crop is made black text on white (the overlay's text is white) and then enlarged:
// tesseract reads clean dark glyphs of that height far more reliably than the encoded
// white-on-black original with its compression ringing.
std::string read_text(const std::string &file, const char *format, const std::string &crop) {
    const std::string pattern = file + ".%03d.png";
    run("rm -f '" + file + "'.*.png; ffmpeg -v error -f " + std::string(format) + " -i '" + file +
        "' -vf 'crop=" + crop + ",format=gray,lut=y=if(gt(val\\,128)\\,0\\,255),scale=iw*3:ih*3:flags=bicubic' -y '" +
        pattern + "' 2>/dev/null");
    std::string pictures = run("ls '" + file + "'.*.png 2>/dev/null | tail -n 3");
    std::string text;
    std::istringstream list(pictures);
    for (std::string png; std::getline(list, png);)
        // One thread: tesseract's default thread team crawls on a busy machine.
        text += run("OMP_THREAD_LIMIT=1 tesseract '" + png + "' stdout --psm 6 2>/dev/null") + " | ";
    text.erase(std::remove(text.begin(), text.end(), '\n'), text.end());
    last_read = text;
    return text;
}

// The date's year, month and day in order within one short run of the reading: on the
// small snapshot picture tesseract may read the "/" before a "1" as "/7".
bool shows_date(const std::string &reading, const std::string &date) {
    for (std::size_t start = reading.find(date.substr(0, 4)); start != std::string::npos;
         start = reading.find(date.substr(0, 4), start + 1)) {
        std::size_t month = reading.find(date.substr(5, 2), start + 4);
        std::size_t day = month == std::string::npos ? month : reading.find(date.substr(8, 2), month + 2);
        if (day != std::string::npos && day + 2 - start <= date.size() + 4)
            return true;
    }
    return false;
}

std::string today() {
    char text[16];
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    strftime(text, sizeof text, "%Y/%m/%d", &local);
    return text;
}

// The crop of a picture's date and time line: the left half of the scene's black band at the
// bottom. The scene draws its frame counter in that band from the middle on, right beside
// the time, and its bars end just above: crops that took them in let the counter's
// changing digits and the bars' edge spoil tesseract's reading ("2026" read as "2076").
std::string date_crop(int width, int height) {
    const int band = ((height * 5 / 6) & ~1) + 4;
    return std::to_string(width / 2) + ":" + std::to_string(height - band) + ":0:" + std::to_string(band);
}

class OsdCamera : public ::testing::Test {
protected:
    TempDir root;
    void SetUp() override { make_camera_root(root.path()); }

    std::unique_ptr<DaemonProcess> start() {
        return std::make_unique<DaemonProcess>(TAVRIND_PATH, std::vector<std::string>{"-s", root.path() + "/tmp/video.sck"},
                                               root.path(), root.path() + "/tavrind.log");
    }
    void send_to(const std::string &socket, const uint8_t *bytes, size_t size) {
        UniqueFd fd(unix_socket_connect((root.path() + socket).c_str()));
        ASSERT_TRUE(fd.valid()) << socket;
        ASSERT_EQ(send(fd.get(), bytes, size, 0), ssize_t(size));
    }
    void send_mask(int shown) {
        uint8_t m[108] = {};
        auto set = [&](int offset, uint32_t v) { store_le32(m + offset, v); };
        set(12, 1);
        std::memcpy(m + 32, "door", 4);
        set(64, uint32_t(shown));
        set(68, 0x0000FF);
        set(84, 2500);
        set(92, 5000);
        set(100, 2500);
        set(104, 2000);
        send_to("/tmp/his_privacymask.sck", m, sizeof m);
    }
    // Asks for a stream on the video command socket; started, with its connection.
    int open_stream(const std::string &request) {
        int served = -1;
        wait_until(
            [&] {
                int fd = unix_socket_connect((root.path() + "/tmp/video.sck").c_str());
                uint8_t head[4];
                if (fd < 0 || send(fd, request.data(), request.size(), 0) != ssize_t(request.size()) ||
                    !read_exact(fd, head, 4, 15000)) {
                    close(fd);
                    return false;
                }
                if (std::memcmp(head, "none", 4) != 0) { // skip the H.264 parameter sets
                    std::vector<uint8_t> skip(load_le32(head));
                    uint8_t len[4];
                    read_exact(fd, skip.data(), skip.size(), 15000);
                    read_exact(fd, len, 4, 15000);
                    skip.resize(load_le32(len));
                    read_exact(fd, skip.data(), skip.size(), 15000);
                }
                send(fd, "START", 5, 0);
                served = fd;
                return true;
            },
            std::chrono::seconds(30), std::chrono::milliseconds(200));
        return served;
    }
    // Writes `count` frames of a stream to a file.
    std::string save(int fd, int count, const std::string &name) {
        std::string bytes;
        for (int i = 0; i < count; ++i) {
            auto p = read_payload(fd);
            if (!p) break;
            bytes.append(p->begin(), p->end());
            if (name.ends_with(".mjpeg") && i + 1 < count) bytes.clear(); // keep the last picture
        }
        const std::string file = root.path() + "/" + name;
        write_file(file, bytes);
        return file;
    }
};

TEST_F(OsdCamera, StreamsAndSnapshotShowTitleDateAndTimeAndMasksPaintEveryStream) {
    // The test is the overlay service: it is there before the daemon asks.
    UniqueFd overlay(unix_socket_open((root.path() + "/tmp/overlay.sck").c_str()));
    ASSERT_TRUE(overlay.valid());
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << daemon->output();
    pollfd p{overlay.get(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 30000), 1) << "the daemon asks for its configuration";
    UniqueFd query(accept(overlay.get(), nullptr, nullptr));
    char text[32] = {};
    ASSERT_TRUE(read_exact(query.get(), text, 23, 15000));
    EXPECT_STREQ(text, "OVERLAY: OVERLAY_REINIT");

    uint8_t record[192] = {};
    auto set = [&](int offset, uint32_t v) { store_le32(record + offset, v); };
    set(0, 1);
    set(8, 1);                         // enabled
    set(16, 0xFFFFFF);                 // white text on black, opaque
    set(24, 1);                        // large
    set(32, 1);                        // 24 hours
    const char32_t title[] = U"GATE SEVEN";
    for (int i = 0; title[i]; ++i) set(36 + 4 * i, title[i]);
    set(168, 2);                       // date and time bottom left
    set(172, 1);                       // title top right
    set(176, uint32_t(-1));            // no weekday
    set(180, 1);
    set(184, 1);
    set(188, 1);
    send_to("/tmp/overlay_stream.sck", record, sizeof record);
    send_mask(1);

    // The date when the test began or the date now: midnight may pass in between.
    const std::string date = today();
    auto reads_date = [&](const std::string &reading) {
        return reading.find(date) != std::string::npos || reading.find(today()) != std::string::npos;
    };
    int h264 = open_stream("<index>0</index><codec>H264</codec><resolution>1280x720</resolution><fps>15</fps>");
    ASSERT_GT(h264, 0) << daemon->output();
    std::string file = save(h264, 30, "live.h264");
    EXPECT_NE(read_text(file, "h264", "560:100:720:0").find("GATE SEVEN"), std::string::npos) << "title top right" << ", read: " << last_read;
    EXPECT_TRUE(reads_date(read_text(file, "h264", date_crop(1280, 720)))) << "date bottom left" << ", read: " << last_read;
    Gray g = last_picture(file, "h264", 1280, 720);
    ASSERT_EQ(g.width, 1280);
    // 2500/5000/2500/2000 of 1920x1080 -> 480,540 480x216; 320,360 320x144 in this stream.
    // Blue is Y 41 in studio range; ffmpeg's gray of an H.264 picture is full range: 29.
    EXPECT_NEAR(g.mean(330, 370, 300, 124), 29, 8) << "blue mask";
    EXPECT_LT(g.spread(330, 370, 300, 124), 4) << "a uniform block";
    close(h264);

    int mjpeg = open_stream("<index>1</index><codec>MJPEG</codec><resolution>640x360</resolution><fps>5</fps>");
    ASSERT_GT(mjpeg, 0) << daemon->output();
    file = save(mjpeg, 8, "live.mjpeg");
    EXPECT_NE(read_text(file, "mjpeg", "320:70:320:0").find("GATE SEVEN"), std::string::npos) << "MJPEG title" << ", read: " << last_read;
    EXPECT_TRUE(reads_date(read_text(file, "mjpeg", date_crop(640, 360)))) << "MJPEG date" << ", read: " << last_read;
    g = last_picture(file, "mjpeg", 640, 360);
    ASSERT_EQ(g.width, 640);
    EXPECT_NEAR(g.mean(166, 186, 148, 60), 41, 8) << "the mask in the Motion JPEG stream";

    // Up to three snapshots, read one after another as the stream's last three pictures
    // are: one reading of one picture may miss a sign.
    const std::string ask = "<index>1</index><codec>JPEG</codec><resolution>640x360</resolution><squality>90</squality><single>1</single>";
    std::string titles, dates;
    auto snapshot_dated = [&] { return shows_date(dates, date) || shows_date(dates, today()); };
    for (int shot = 0; shot < 3 && (titles.find("GATE SEVEN") == std::string::npos || !snapshot_dated()); ++shot) {
        int snap = unix_socket_connect((root.path() + "/tmp/video.sck").c_str());
        ASSERT_EQ(send(snap, ask.data(), ask.size(), 0), ssize_t(ask.size()));
        uint8_t first[4];
        ASSERT_TRUE(read_exact(snap, first, 4, 15000));
        std::optional<std::vector<uint8_t>> picture;
        if (std::memcmp(first, "none", 4) == 0) picture = read_payload(snap);
        close(snap);
        ASSERT_TRUE(picture) << daemon->output();
        file = root.path() + "/snap" + std::to_string(shot) + ".jpg";
        write_file(file, std::string(picture->begin(), picture->end()));
        titles += read_text(file, "mjpeg", "320:70:320:0") + " || ";
        dates += read_text(file, "mjpeg", date_crop(640, 360)) + " || ";
    }
    EXPECT_NE(titles.find("GATE SEVEN"), std::string::npos) << "snapshot title, read: " << titles;
    EXPECT_TRUE(snapshot_dated()) << "snapshot date " << date << ", read: " << dates;
    g = last_picture(file, "mjpeg", 640, 360);
    ASSERT_EQ(g.width, 640) << "the snapshot decodes";
    EXPECT_NEAR(g.mean(166, 186, 148, 60), 41, 8) << "the mask in the snapshot";
    EXPECT_LT(g.spread(166, 186, 148, 60), 4) << "a uniform block in the snapshot";

    // Shown 0: the picture comes back (the colour bars are not a uniform block).
    send_mask(0);
    EXPECT_TRUE(wait_until([&] {
        const std::string again = save(mjpeg, 1, "again.mjpeg");
        const Gray back = last_picture(again, "mjpeg", 640, 360);
        return back.width == 640 && back.spread(166, 186, 148, 60) > 20;
    }, std::chrono::seconds(60), std::chrono::milliseconds(1)))
        << "mask hidden";
    close(mjpeg);
    daemon->signal(SIGTERM);
    EXPECT_EQ(daemon->wait_exit(), 0) << daemon->output();
}

TEST_F(OsdCamera, StopsPromptlyWithoutAnOverlayServiceAndEndsWith255WithoutItsFont) {
    auto daemon = start();
    ASSERT_TRUE(daemon->wait_output("wait_stream_init Success", std::chrono::seconds(60))) << daemon->output();
    daemon->signal(SIGTERM);
    // Asking the missing service goes on for up to 100 s unless the stop ends it; a loaded
    // machine's slow stop still ends well within that.
    EXPECT_EQ(daemon->wait_exit(std::chrono::seconds(60)), 0) << daemon->output();

    std::filesystem::remove(root.path() + "/j/font/OSD.TTF");
    auto fontless = start();
    EXPECT_EQ(fontless->wait_exit(), 255) << fontless->output();
    EXPECT_NE(fontless->output().find("ftb_init Err! no OSD.TTF?"), std::string::npos);
    EXPECT_EQ(read_file(root.path() + "/var/run/state.chk"), "") << "deregistered before ending";
}

} // namespace
