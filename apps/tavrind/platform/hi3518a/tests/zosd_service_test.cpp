// The on-screen display service and the privacy masks in process, seen through the media
// platform's call journal: records over the real sockets, draws as the codecs call them.
#include "privacy_mask.h"
#include "videod_config.h"
#include "zosd_overlay.h"

#include "mpi_region.h"
#include "mpp_journal.h"
#include "pipeline_fixture.h"

#include "byte_order.h"
#include "socket_support.h"
#include "test_support.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

using namespace testing_support;

namespace {

// Returns a connected descriptor that the caller must close, or -1. A path longer than sun_path is
// cut short by snprintf and would then name another file.
int connect_to(const std::string &path) {
    const int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A record of 192 bytes made of little-endian 32-bit fields at fixed offsets. Offset 0 is the
// type, 4 the image source, 8 the enable flag, 20 the transparency, 24 the font size, 168 the
// corner of date and time and 172 the corner of the title. The defaults make a record that the
// parser accepts.
struct Record {
    uint8_t bytes[kOsdRecordSize] = {};
    void set(int offset, int32_t v) { store_le32(bytes + offset, uint32_t(v)); }
    Record(int source = 0, int enable = 1, int transparency = 0, int font = 0, const char32_t *title = U"Gate") {
        set(0, 1);
        set(4, source);
        set(8, enable);
        set(12, 0x000000);
        set(16, 0xFFFFFF);
        set(20, transparency);
        set(24, font);
        set(28, 0);
        set(32, 1);
        // The title takes one 32-bit code point per position from offset 36. Stopping at 32
        // characters leaves the 33rd position, at 164, zero as the end mark and keeps the next
        // field at 168 untouched.
        for (int i = 0; title[i] && i < 32; ++i) set(36 + 4 * i, int32_t(title[i]));
        set(168, 0);
        set(172, 1);
        set(176, 0);
        set(180, 1);
        set(184, 1);
        set(188, 1);
    }
};

// Meant for positions of 0 and above: 682 becomes 684, and 684 stays.
int round_up_4(int v) { return (v + 3) / 4 * 4; }

// Mode bits of a socket file.
unsigned mode_of(const std::string &path) {
    struct stat st{};
    // A missing socket gives 0, which fails the comparison with 0660 just as wrong permissions do.
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 0777) : 0;
}

// Sends `bytes` from a child process of the user "nobody": 1 when it could send them all,
// 0 when it could not, -1 when there is no such user.
int send_as_stranger(const std::string &path, const uint8_t *bytes, size_t size) {
    return run_as_nobody([&] {
        UniqueFd fd(connect_to(path));
        // MSG_NOSIGNAL turns a connection closed by the service into an error; without it SIGPIPE
        // would end the child before it could report. A result of 1 only means that the bytes left
        // the sender, as the service may still discard them.
        return fd.valid() && send(fd.get(), bytes, size, MSG_NOSIGNAL) == ssize_t(size) ? 1 : 0;
    });
}

// Matches the start of an entry, so the prefix sets how narrow the search is:
// "HI_MPI_RGN_Destroy(100)" names one region, "HI_MPI_RGN_Create(100" leaves the further arguments
// open, and a bare name counts the call for any region.
std::vector<std::string> journal_with(const std::string &prefix) {
    std::vector<std::string> out;
    for (const std::string &e : mpp::journal::entries())
        if (e.rfind(prefix, 0) == 0) out.push_back(e);
    return out;
}

// Argument `n` of a journal entry "NAME(a,b,...)".
long long arg(const std::string &entry, int n) {
    size_t at = entry.find('(') + 1;
    for (int i = 0; i < n; ++i) at = entry.find(',', at) + 1;
    return std::atoll(entry.c_str() + at);
}

// Plays the overlay service that the display service asks for its settings, and starts the real
// service on a temporary root. For an attach or display entry the tests read argument 0 as the
// region handle, 4 as the shown flag, 5 and 6 as the position and 8 as the opacity from 0 to 128.
class OsdService : public ::testing::Test {
protected:
    TempDir root;
    UniqueFd overlay_service;

    void SetUp() override {
        write_file(root.file("/etc/device.conf"), "ImageSource.Count=1\nStreamProfile.Count=3\n");
        std::filesystem::create_directories(root.path() + "/tmp");
        const char *font = access("/usr/share/fonts/truetype/wqy/wqy-microhei.ttc", R_OK) == 0
                               ? "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc"
                               : "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
        std::filesystem::create_directories(root.path() + "/j/font");
        std::filesystem::copy_file(font, root.path() + "/j/font/OSD.TTF");
        setenv("CAMERA_ROOT", root.path().c_str(), 1);
        // With a fixed time zone the drawn date and time do not depend on the machine.
        setenv("TZ", "UTC", 1);
        // The overlay service is there first, so the query is answered at once.
        overlay_service.reset(socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        std::snprintf(a.sun_path, sizeof a.sun_path, "%s/tmp/overlay.sck", root.path().c_str());
        // Binding and listening have to come before ZOSD_Init, which connects to this path. The
        // connection can wait in the listen queue until the accept below.
        ASSERT_EQ(bind(overlay_service.get(), reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        ASSERT_EQ(listen(overlay_service.get(), 4), 0);
        ASSERT_EQ(mpp_test::start_media_core(), 0);
        ASSERT_EQ(ZOSD_Init(), 0);
        UniqueFd query(accept(overlay_service.get(), nullptr, nullptr));
        char text[64] = {};
        // MSG_WAITALL would wait for the full 64 bytes, so getting 23 back also shows that the
        // service closed its end after the text. The zeroed buffer ends the string for the
        // comparison.
        ASSERT_EQ(recv(query.get(), text, sizeof text, MSG_WAITALL), 23);
        EXPECT_STREQ(text, "OVERLAY: OVERLAY_REINIT");
        // Clearing comes last, so calls made while starting up do not count in the tests.
        mpp::journal::clear();
        mpp::journal::enable(true);
    }
    void TearDown() override {
        // The service stops while the media core is still up, because it destroys its regions
        // through it. One test has called ZOSD_Exit by then, so a second call must do no harm.
        ZOSD_Exit();
        mpp::journal::enable(false);
        mpp::journal::clear_faults();
        mpp::journal::clear();
        mpp_test::stop_media_core();
        unsetenv("CAMERA_ROOT");
    }
    std::string server() const { return root.path() + "/tmp/overlay_stream.sck"; }
    // Sends `bytes` and waits until the service has closed the connection.
    void send_bytes(const uint8_t *bytes, size_t size) {
        UniqueFd fd(connect_to(server()));
        ASSERT_TRUE(fd.valid());
        ASSERT_EQ(send(fd.get(), bytes, size, 0), ssize_t(size));
        // Closing the sending side lets a record that is too short end at once; otherwise the
        // service would go on waiting for the remaining bytes.
        shutdown(fd.get(), SHUT_WR);
        EXPECT_TRUE(closed_by_peer(fd.get(), 5000)) << "one record per connection";
    }
    // The record in two pieces some time apart, as a slow sender writes it.
    void send_in_pieces(const Record &r) {
        // The count is taken before sending. Waiting for it to rise makes sure that the service
        // has stored the record before the test draws.
        const int before = zosd_received_records(0);
        UniqueFd fd(connect_to(server()));
        ASSERT_TRUE(fd.valid());
        // 100 bytes now and the remaining 92 after a pause, so a service that takes the first read
        // for the whole record would drop it.
        ASSERT_EQ(send(fd.get(), r.bytes, 100, 0), 100);
        std::this_thread::sleep_for(std::chrono::milliseconds(300)); // pacing, not a wait for a result
        ASSERT_EQ(send(fd.get(), r.bytes + 100, sizeof r.bytes - 100, 0), ssize_t(sizeof r.bytes - 100));
        ASSERT_TRUE(wait_until([&] { return zosd_received_records(0) > before; })) << "a record in pieces is accepted";
    }
    void send_record(const Record &r) {
        const int before = zosd_received_records(0);
        send_bytes(r.bytes, sizeof r.bytes);
        ASSERT_TRUE(wait_until([&] { return zosd_received_records(0) > before; })) << "record accepted";
    }
    // One draw of `stream` at second `second`; its journal.
    std::vector<std::string> draw(int stream, long second, int expected = 0) {
        // Clearing first means that journal_with, called after draw, sees this one draw only.
        mpp::journal::clear();
        const timeval t{second, 0};
        EXPECT_EQ(ZOSD_DrawPicture(stream, &t), expected);
        return mpp::journal::entries();
    }
};

TEST(OsdRecords, ParserDropsShortForeignAndUnknownSourceRecords) {
    Record good;
    struct Case {
        const char *name;
        size_t size;
        int type, source;
        bool accepted;
    } cases[] = {{"whole", 192, 1, 0, true},       {"191 bytes", 191, 1, 0, false}, {"193 bytes", 193, 1, 0, false},
                 {"type 2", 192, 2, 0, false},     {"source 1 of 1", 192, 1, 1, false}, {"source -1", 192, 1, -1, false}};
    for (const Case &c : cases) {
        std::vector<uint8_t> bytes(good.bytes, good.bytes + 192);
        // The 193-byte case gains a zero byte at the end. Being one too long is refused just like
        // being one too short.
        bytes.resize(c.size);
        store_le32(bytes.data(), uint32_t(c.type));
        store_le32(bytes.data() + 4, uint32_t(c.source));
        int source = -1;
        OsdConfig config{};
        EXPECT_EQ(zosd_parse_record(bytes, 1, &source, &config), c.accepted) << c.name;
    }
    // A title that fills all 33 positions is drawn with 32 characters.
    OsdConfig config{};
    // All 33 positions are filled, so there is no end mark, and the length has to stop by its own
    // limit.
    std::fill(std::begin(config.title), std::end(config.title), uint32_t('A'));
    EXPECT_EQ(zosd_title_length(config), 32);
}

TEST(OsdRecords, StreamsMapToTheirImageSourceOrToNone) {
    struct Case {
        int stream, profiles, sources, expected;
    } cases[] = {{0, 3, 1, 0}, {5, 3, 1, 0}, {6, 3, 1, -1}, {-1, 3, 1, -1}, {1, 2, 2, 1},
                 {3, 2, 2, 1}, {2, 2, 2, 0}, {0, 1, 2, -1}, {2, 3, 2, -1}};
    for (const Case &c : cases)
        EXPECT_EQ(zosd_stream_source(c.stream, c.profiles, c.sources), c.expected)
            << "stream " << c.stream << " of " << c.profiles << " profiles, " << c.sources << " sources";
}

TEST_F(OsdService, RecordsBecomeRegionsRedrawnOncePerSecond) {
    ASSERT_EQ(ZOSD_Open(0, 1280, 720), 0);
    EXPECT_TRUE(draw(0, 1000).empty()) << "no record, no region";

    // Dropped: short, foreign type, unknown source. Each connection is closed.
    Record bad_type, bad_source(1);
    bad_type.set(0, 2);
    send_bytes(bad_type.bytes, 191);
    send_bytes(bad_type.bytes, sizeof bad_type.bytes);
    send_bytes(bad_source.bytes, sizeof bad_source.bytes);
    // Refused records are not counted. send_bytes has waited for each connection to close, so the
    // service is done with them by now.
    EXPECT_EQ(zosd_received_records(0), 0);

    send_in_pieces(Record(0, 1, 50));
    auto calls = draw(0, 1001);
    const auto attaches = journal_with("HI_MPI_RGN_AttachToChn");
    ASSERT_EQ(attaches.size(), 3u) << "title, date, time";
    for (int item = 0; item < 3; ++item) {
        // Stream 0 uses the handles 100, 101 and 102 for title, date and time.
        EXPECT_EQ(arg(attaches[item], 0), 100 + item);
        EXPECT_EQ(arg(attaches[item], 1), 6) << "on the encoder group";
        EXPECT_EQ(arg(attaches[item], 5) % 4, 0) << "x on a multiple of 4";
        EXPECT_EQ(arg(attaches[item], 6) % 4, 0);
        EXPECT_EQ(arg(attaches[item], 7), 128);
        // The opacity is the reverse of the transparency on a scale of 128: 128 x (100 - 50) / 100
        // = 64.
        EXPECT_EQ(arg(attaches[item], 8), 64) << "transparency 50";
    }
    EXPECT_EQ(journal_with("HI_MPI_RGN_SetBitMap").size(), 3u);
    EXPECT_TRUE(draw(0, 1001).empty()) << "same second: no redraw of a video stream";
    EXPECT_EQ(journal_with("HI_MPI_RGN_AttachToChn").size(), 0u);
    draw(0, 1002);
    EXPECT_EQ(journal_with("HI_MPI_RGN_AttachToChn").size(), 3u) << "re-attached on every draw";

    // Snapshot groups redraw on every call.
    ASSERT_EQ(ZOSD_Open(3, 1920, 1080), 0);
    draw(3, 1002);
    EXPECT_EQ(journal_with("HI_MPI_RGN_AttachToChn").size(), 3u);
    // The same second is drawn twice on purpose; for a video stream the second call would do
    // nothing.
    draw(3, 1002);
    EXPECT_EQ(journal_with("HI_MPI_RGN_AttachToChn").size(), 3u);
}

TEST_F(OsdService, ChangedRecordsUpdateRecreateOrHide) {
    ASSERT_EQ(ZOSD_Open(0, 1280, 720), 0);
    send_record(Record(0, 1, 0));
    draw(0, 2000);
    // Nothing transparent is the full opacity of 128. The next record, with transparency 100,
    // gives 0.
    EXPECT_EQ(arg(journal_with("HI_MPI_RGN_AttachToChn").at(0), 8), 128) << "transparency 0";

    send_record(Record(0, 1, 100));
    draw(0, 2001);
    for (const std::string &e : journal_with("HI_MPI_RGN_SetDisplayAttr")) EXPECT_EQ(arg(e, 8), 0) << "transparency 100";
    // The count makes sure that the loop above had entries to check, since it would also pass on
    // an empty list.
    EXPECT_EQ(journal_with("HI_MPI_RGN_SetDisplayAttr").size(), 3u);

    send_record(Record(0, 0, 100));
    draw(0, 2002);
    const auto hidden = journal_with("HI_MPI_RGN_SetDisplayAttr");
    ASSERT_EQ(hidden.size(), 3u);
    for (const std::string &e : hidden) EXPECT_EQ(arg(e, 4), 0) << "enable 0 hides: " << e;
    EXPECT_TRUE(journal_with("HI_MPI_RGN_Destroy").empty()) << "the regions stay";

    send_record(Record(0, 1, 100, 1));
    draw(0, 2003);
    // A font size change alters the size of the bitmaps, so the regions are destroyed and made
    // again instead of being updated in place.
    EXPECT_EQ(journal_with("HI_MPI_RGN_Destroy").size(), 3u) << "font size change";
    EXPECT_EQ(journal_with("HI_MPI_RGN_Create").size(), 3u);

    send_record(Record(0, 1, 100, 1, U""));
    draw(0, 2004);
    EXPECT_EQ(journal_with("HI_MPI_RGN_Destroy(100)").size(), 1u);
    EXPECT_TRUE(journal_with("HI_MPI_RGN_Create(100").empty()) << "empty title: no text region";

    // A failed create is undone and tried again on the next draw.
    send_record(Record(0, 1, 100, 1, U"Yard"));
    // The fault is set before draw() clears the journal and stays set through that. Only the first
    // create fails, so a later attempt can succeed.
    mpp::journal::fail_call("HI_MPI_RGN_Create", 1, -1);
    draw(0, 2005, -1);
    draw(0, 2006);
    EXPECT_EQ(journal_with("HI_MPI_RGN_Create(100").size(), 1u);
}

TEST_F(OsdService, FirstRecordDisabledShowsNothingAndEleventhConnectionIsClosed) {
    ASSERT_EQ(ZOSD_Open(0, 640, 360), 0);
    send_record(Record(0, 0));
    draw(0, 3000);
    const auto attaches = journal_with("HI_MPI_RGN_AttachToChn");
    // Regions are created even for a disabled record, but hidden. Enabling later then only has to
    // change their display attributes.
    ASSERT_EQ(attaches.size(), 3u);
    for (const std::string &e : attaches) EXPECT_EQ(arg(e, 4), 0) << "disabled first record: " << e;

    // The vector owns the descriptors and keeps the ten connections open. Letting one go would
    // free a place, and the eleventh would no longer be one too many.
    std::vector<UniqueFd> silent;
    for (int i = 0; i < 10; ++i) {
        silent.emplace_back(connect_to(server()));
        ASSERT_TRUE(silent.back().valid());
    }
    ASSERT_TRUE(wait_until([&] { return !closed_by_peer(silent.back().get(), 0); }));
    UniqueFd eleventh(connect_to(server()));
    ASSERT_TRUE(eleventh.valid());
    // The short limit tells an immediate close from the slower dropping of silent senders, which
    // is given up to five seconds below.
    EXPECT_TRUE(closed_by_peer(eleventh.get(), 900)) << "the eleventh connection is closed at once";
    for (UniqueFd &fd : silent) EXPECT_TRUE(closed_by_peer(fd.get(), 5000)) << "a silent sender is dropped";

    // Out-of-range streams are ignored.
    EXPECT_EQ(ZOSD_Open(6, 640, 360), -1);
    EXPECT_EQ(ZOSD_Close(-1), -1);
    // A draw of an unknown stream returns 0, not an error, and makes no region call.
    EXPECT_TRUE(draw(6, 3001).empty());
}

TEST_F(OsdService, ExitEndsQuietlyAndLaterCallsReturnAtOnce) {
    ASSERT_EQ(ZOSD_Open(0, 640, 360), 0);
    send_record(Record());
    draw(0, 4000);
    // Emptied here so that the destroy calls counted below are those of ZOSD_Exit alone.
    mpp::journal::clear();
    ZOSD_Exit();
    EXPECT_EQ(journal_with("HI_MPI_RGN_Destroy").size(), 3u);
    const timeval t{4001, 0};
    // After the exit both calls still return 0, so an encoder that draws later sees no failure
    // while no region is made.
    EXPECT_EQ(ZOSD_DrawPicture(0, &t), 0);
    EXPECT_EQ(ZOSD_Open(0, 640, 360), 0);
    EXPECT_EQ(journal_with("HI_MPI_RGN_Create").size(), 0u);
}

// Where the items are shown: positions rounded up to a multiple of 4, corner codes
// outside 0..2 (negative ones too) as the bottom right, transparency clamped to 0..100.
TEST_F(OsdService, PlacementRoundsUpAndOutOfRangeCodesAreClamped) {
    ASSERT_EQ(ZOSD_Open(0, 1280, 720), 0);
    struct Placed {
        // The starting values match none of the expected ones, so a region that cannot be queried
        // fails the checks instead of passing by chance.
        int width = 0, x = -1, y = -1;
        unsigned alpha = 999;
    };
    auto placed = [](int handle) {
        Placed p;
        RGN_ATTR_S attr{};
        RGN_CHN_ATTR_S display{};
        const MPP_CHN_S group{HI_ID_GROUP, 0, 0};
        if (HI_MPI_RGN_GetAttr(handle, &attr) == HI_SUCCESS &&
            HI_MPI_RGN_GetDisplayAttr(handle, &group, &display) == HI_SUCCESS) {
            p.width = int(attr.unAttr.stOverlay.stSize.u32Width);
            p.x = display.unChnAttr.stOverlayChn.stPoint.s32X;
            p.y = display.unChnAttr.stOverlayChn.stPoint.s32Y;
            p.alpha = display.unChnAttr.stOverlayChn.u32BgAlpha;
        }
        return p;
    };
    struct Case {
        const char *what;
        int corner, transparency;
        unsigned alpha;
        bool right;
    } cases[] = {{"bottom right, opaque", 3, 0, 128, true},
                 {"corner -1, transparency 150", -1, 150, 0, true},
                 {"corner 7, transparency -20", 7, -20, 128, true},
                 {"bottom left, transparency 100", 2, 100, 0, false}};
    // Each case draws in a new second, because a second draw within the same one would be skipped
    // and leave the old positions.
    long second = 5000;
    for (const Case &c : cases) {
        Record r(0, 1, c.transparency);
        r.set(168, c.corner); // date and time
        r.set(172, 0);        // title top left
        send_record(r);
        draw(0, ++second);
        const Placed title = placed(100), date = placed(101), time = placed(102);
        // Size index 3 at width 1280: rows 34 high, so y = 720 - 34 - 4 = 682, shown at 684.
        EXPECT_EQ(date.y, 684) << c.what;
        EXPECT_EQ(time.y, 684) << c.what;
        // Date and time stand side by side with a gap of 4, the time outermost on the right. With
        // a time text 162 wide and a date 202 wide, the time starts at 1280 - 162 - 4 = 1114,
        // shown at 1116, and the date at 1280 - 162 - 202 - 8 = 908.
        const int time_x = c.right ? 1280 - time.width - 4 : date.width + 8;
        const int date_x = c.right ? 1280 - time.width - date.width - 8 : 4;
        EXPECT_EQ(time.x, round_up_4(time_x)) << c.what;
        EXPECT_EQ(date.x, round_up_4(date_x)) << c.what;
        EXPECT_EQ(title.x, 4) << c.what;
        EXPECT_EQ(title.y, 4) << c.what;
        for (const Placed &p : {title, date, time})
            EXPECT_EQ(p.alpha, c.alpha) << c.what;
    }
}

// Draws of every stream on threads of their own while records change the title and the
// language and the service stops under them: nothing is used after it was freed (the
// sanitizer build ends the test otherwise) and later draws return at once.
TEST_F(OsdService, DrawsRacingRecordsAndExitStaySound) {
    mpp::journal::enable(false); // thousands of calls: the regions themselves are looked at
    // Streams 0 to 2 are video streams and 3 to 5 snapshot streams. Their regions take the handles
    // 100 to 117, three for each stream.
    for (int stream = 0; stream < 6; ++stream)
        ASSERT_EQ(ZOSD_Open(stream, stream < 3 ? 1280 : 1920, stream < 3 ? 720 : 1080), 0);
    send_record(Record());
    std::atomic<bool> stop{false};
    std::atomic<int> draws{0};
    std::vector<std::thread> encoders;
    for (int stream = 0; stream < 6; ++stream)
        encoders.emplace_back([&, stream] {
            for (long second = 6000; !stop.load(); ++second) {
                const timeval t{second, 0};
                ZOSD_DrawPicture(stream, &t);
                ++draws;
                // Paced like an encoder thread, which draws once per frame: six threads
                // drawing back to back would starve the service thread of the source lock.
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    const char32_t *titles[] = {U"North gate", U"South yard", U"Loading bay 3"};
    for (int i = 0; i < 12; ++i) {
        // The font size flips with each record, which forces regions to be made anew while other
        // threads draw. The transparency runs from 0 to 110, so the last record goes past the
        // upper limit too.
        Record r(0, 1, 10 * i, i % 2, titles[i % 3]);
        r.set(176, i % 2 == 0 ? 0 : 8);
        r.set(32, i % 2); // twelve-hour every other record: the half-day suffix too
        send_record(r);
        const int seen = draws.load();
        // Waiting for more than twelve further draws lets the threads work with this record before
        // the next replaces it.
        ASSERT_TRUE(wait_until([&] { return draws.load() > seen + 12; }));
    }
    // A record that changes the text's width has the next draw destroy and create the
    // region again, so a single look may fall between the two.
    RGN_ATTR_S attr{};
    EXPECT_TRUE(wait_until([&] { return HI_MPI_RGN_GetAttr(101, &attr) == HI_SUCCESS; }))
        << "the date region of stream 0";
    ZOSD_Exit();
    const int after_exit = draws.load();
    // The threads keep calling after the exit, so the draws that must return at once really happen
    // before they are told to stop.
    EXPECT_TRUE(wait_until([&] { return draws.load() > after_exit + 60; })) << "draws go on, inert";
    stop = true;
    for (std::thread &t : encoders) t.join();
    for (int handle = 100; handle < 118; ++handle)
        EXPECT_NE(HI_MPI_RGN_GetAttr(handle, &attr), HI_SUCCESS) << "region " << handle << " outlived the service";
}

// Only the daemon's own user (or root) may configure the text: the socket is 0660 and
// a stranger's record is refused.
TEST_F(OsdService, StrangersCannotConfigureTheText) {
    EXPECT_EQ(mode_of(server()), 0660u);
    Record stranger(0, 0);
    const int sent = send_as_stranger(server(), stranger.bytes, sizeof stranger.bytes);
    if (sent < 0) GTEST_SKIP() << "no user nobody";
    // Our own record goes second. Had the stranger's been taken, the count would be 2, or the wait
    // would have ended on the wrong record.
    send_record(Record());
    EXPECT_EQ(zosd_received_records(0), 1) << "only our own record was taken";
}

// Masks: scaling, switch, update and the mended refusals.
TEST(PrivacyMaskScale, GridValuesBecomeAlignedPixels) {
    // Positions come on a grid of 10,000 units, so the divisors are grid units per pixel: 5000 /
    // 5.208 = 960, and 2500 / 9.259 = 270, aligned up to 272. The fraction is dropped before
    // aligning, which is why 1 gives 0 and not 2. The minimum then keeps a size from becoming 0.
    const float w = 10000.0f / 1920, h = 10000.0f / 1080;
    struct Case {
        int value;
        float divisor;
        int align, minimum, expected;
    } cases[] = {{5000, w, 2, 0, 960}, {1, w, 2, 0, 0}, {2500, h, 4, 0, 272}, {10000, h, 4, 4, 1080},
                 {0, w, 2, 2, 2},      {0, h, 4, 4, 4}, {1, h, 4, 4, 4}};
    for (const Case &c : cases)
        EXPECT_EQ(PrivacyMask_Scale(c.value, c.divisor, c.align, c.minimum), c.expected) << c.value;
}

class Masks : public ::testing::Test {
protected:
    TempDir root;
    // The settings hold a pointer to this array. As a member of the fixture it stays valid until
    // PrivacyMask_Exit has run.
    ImageSourceConfig sources[2]{};
    void SetUp() override {
        std::filesystem::create_directories(root.path() + "/tmp");
        setenv("CAMERA_ROOT", root.path().c_str(), 1);
        ASSERT_EQ(mpp_test::start_media_core(), 0);
        sources[0].mask_count = 60;
        sources[1].mask_count = 60;
        PrivacyMask_Init(PrivacyMaskSettings{1920, 1080, 2, sources});
        mpp::journal::clear();
        mpp::journal::enable(true);
    }
    void TearDown() override {
        PrivacyMask_Exit();
        mpp::journal::enable(false);
        mpp::journal::clear_faults();
        mpp::journal::clear();
        mpp_test::stop_media_core();
        unsetenv("CAMERA_ROOT");
    }
    // The defaults are chosen for their edges: x is half of the grid, y needs aligning, the width
    // is over the limit and the height is 0.
    static PrivacyMaskMsg mask(int channel, int index, int on = 1, int shown = 1) {
        PrivacyMaskMsg m{};
        m.channel = channel;
        m.mask = index;
        m.channel_switch = on;
        m.shown = shown;
        m.colour = 0x00FF00;
        m.x = 5000;
        m.y = 2500;
        m.width = 20000; // clamped to the whole width
        m.height = 0;
        return m;
    }
};

TEST_F(Masks, RecordsCreateUpdateAndNeverDestroyWhileRunning) {
    EXPECT_EQ(PrivacyMask_Set(mask(0, 3, 0)), 0);
    EXPECT_TRUE(journal_with("HI_MPI_RGN").empty()) << "switch 0: stored, not applied";

    EXPECT_EQ(PrivacyMask_Set(mask(0, 3)), 0);
    EXPECT_EQ(journal_with("HI_MPI_RGN_AttachToChn"),
              (std::vector<std::string>{"HI_MPI_RGN_AttachToChn(3,16,0,0,1,960,272,1920,4,65280)"}));
    mpp::journal::clear();
    EXPECT_EQ(PrivacyMask_Set(mask(0, 3, 1, 0)), 0);
    EXPECT_EQ(journal_with("HI_MPI_RGN_SetDisplayAttr").size(), 1u);
    EXPECT_EQ(arg(journal_with("HI_MPI_RGN_SetDisplayAttr")[0], 4), 0) << "hidden";
    EXPECT_TRUE(journal_with("HI_MPI_RGN_Destroy").empty());

    mpp::journal::clear();
    // Each channel has 60 masks here, so mask 40 of channel 1 would get the handle 60 + 40 = 100,
    // which is where the handles of the text regions begin.
    for (const PrivacyMaskMsg &refused : {mask(-1, 0), mask(0, -1), mask(0, 60), mask(2, 0), mask(1, 40)})
        EXPECT_EQ(PrivacyMask_Set(refused), -1) << refused.channel << "/" << refused.mask;
    EXPECT_TRUE(journal_with("HI_MPI_RGN").empty()) << "negative, too large, or a handle of 100 and above";

    // A failed attach leaves no region behind: the next record creates it.
    mpp::journal::fail_call("HI_MPI_RGN_AttachToChn", 1, -1);
    EXPECT_EQ(PrivacyMask_Set(mask(0, 4)), -1);
    // The region was created before the attach failed, so it has to be destroyed again. Otherwise
    // the retry would update a region that is attached to nothing.
    EXPECT_EQ(journal_with("HI_MPI_RGN_Destroy(4)").size(), 1u);
    EXPECT_EQ(PrivacyMask_Set(mask(0, 4)), 0);
}

// The mask server over its socket: a sender that says nothing holds it for a second at
// most, a stranger's record is refused, and the next record is applied.
TEST_F(Masks, ASilentOrForeignSenderDoesNotHoldOrChangeTheMasks) {
    const std::string path = root.path() + "/tmp/his_privacymask.sck";
    EXPECT_EQ(mode_of(path), 0660u);
    auto record = [](int index) {
        // The bytes not set stay zero, which selects channel 0, so the region handle equals the
        // index given.
        std::vector<uint8_t> m(kMaskRecordSize, 0);
        auto set = [&](int offset, uint32_t v) { store_le32(m.data() + offset, v); };
        set(8, uint32_t(index));
        set(12, 1);
        set(64, 1);
        set(68, 0xFF0000);
        set(100, 1000);
        set(104, 1000);
        return m;
    };
    // This connection comes first and stays open to the end of the test, so the server has to give
    // up on it before it can serve the two behind it.
    UniqueFd silent(connect_to(path));
    ASSERT_TRUE(silent.valid());
    const std::vector<uint8_t> foreign = record(5);
    const int stranger = send_as_stranger(path, foreign.data(), foreign.size());
    const std::vector<uint8_t> own = record(6);
    UniqueFd fd(connect_to(path));
    ASSERT_TRUE(fd.valid());
    ASSERT_EQ(send(fd.get(), own.data(), own.size(), 0), ssize_t(own.size()));
    // The comma after the 6 keeps handles such as 60 from matching.
    EXPECT_TRUE(wait_until([] { return !journal_with("HI_MPI_RGN_AttachToChn(6,").empty(); }))
        << "the record after a silent sender is applied";
    if (stranger < 0) GTEST_SKIP() << "no user nobody";
    // Our own record was sent last. Connections are accepted in the order they came, so once it is
    // applied the stranger's has been dealt with, and a missing region means that it was refused.
    EXPECT_TRUE(journal_with("HI_MPI_RGN_Create(5").empty()) << "a stranger's mask was applied";
}

} // namespace
