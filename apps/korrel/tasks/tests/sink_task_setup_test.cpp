// A sink task's set-up: its storage and file-name tokens, its patterns, search and stop
// times, read masks, temporary paths, and the places its paths must stay in.
#include "sink_task_setup.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <unistd.h>

using namespace testing_support;

namespace {

// A fixed current time, handed to sink_task_plan_at, so that the expected times do not depend on
// the clock. It lies 20 s past a full minute, which matters for the recording's cut.
constexpr int kNow = 1'700'000'000;

// Registers one storage, id 1 mounted at /mnt/sd0. The tests use any other id or folder as an
// unknown one.
class SinkNaming : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The expected names hold hours and days, so the time zone must be fixed; tzset makes the
        // C library take up the new value.
        setenv("TZ", "UTC", 1);
        tzset();
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        auto sd = std::make_shared<StorageRecord>();
        std::snprintf(sd->type_name, sizeof sd->type_name, "SD");
        sd->id = 1;
        sd->kind = kStorageSd;
        sd->status.exist = 1;
        sd->status.storage_type = 1;
        sd->status.mount_path = "/mnt/sd0";
        media_storage_manager_add_storage(sd);
    }
    void TearDown() override
    {
        media_storage_manager_stop();
        unsetenv("CAMERA_ROOT");
    }

    // The folder decides the storage of an event: empty for /tmp, below /mnt/sd0 for the card.
    static SinkTaskParams event(const char *folder, const char *temp_folder = "")
    {
        SinkTaskParams p{};
        p.type = kSinkTaskEvent;
        p.eid = 5;
        p.mid = 2;
        std::snprintf(p.name, sizeof p.name, "Motion");
        std::snprintf(p.trigger_type, sizeof p.trigger_type, "MD");
        std::snprintf(p.folder, sizeof p.folder, "%s", folder);
        std::snprintf(p.temp_folder, sizeof p.temp_folder, "%s", temp_folder);
        // The doubled signs pass through snprintf, so the stored format is %E_%T_%N_%H%M%S, which
        // gives name, trigger, id and time.
        std::snprintf(p.filename_format, sizeof p.filename_format, "%%E_%%T_%%N_%%H%%M%%S");
        std::snprintf(p.file_format, sizeof p.file_format, "MP4");
        // Lies 100 s before kNow, so a search time taken from the current time by mistake would
        // show.
        p.trigger_sec = kNow - 100;
        p.pre_event_time = 5;
        p.post_event_time = 7;
        return p;
    }

    // Creates and starts a task, and names its first file for `seconds`.
    int name_file(SinkTask &task, const SinkTaskParams &params, time_t seconds)
    {
        // Keeps the order that the functions need: fill, plan, name. The result is that of the
        // naming, which is where a path outside its place is refused.
        EXPECT_EQ(sink_task_fill(&task, &params, "ffmpeg"), 0);
        sink_task_plan_at(&task, &task.file_info, {kNow, 250000});
        return sink_task_name_file(&task, seconds);
    }

    TempDir root_;
};

// Each case follows one folder through storage lookup, patterns and the check of the place. The
// path is compared for refused cases too, because naming stores it before it returns -1.
TEST_F(SinkNaming, EventTasks)
{
    struct Case {
        const char *name;
        SinkTaskParams params;
        bool has_storage;
        int update_result;
        const char *path;
        const char *temp_path;
    } cases[] = {
        {"no folder: /tmp/e<Eid>_m<Mid>", event(""), false, 0, "/tmp/e5_m2/Motion_MD_5_010003.mp4", ""},
        {"folder on the SD card", event("/mnt/sd0/%F"), true, 0, "//mnt/sd0/19700101//Motion_MD_5_010003.mp4", ""},
        {"temporary folder", event("/mnt/sd0/ev", "/mnt/sd0"), true, 0, "//mnt/sd0/ev//Motion_MD_5_010003.mp4",
         "/mnt/sd0/recording/E5/Motion_MD_5_010003.mp4"},
        {"folder outside every storage and /tmp", event("/var/clips"), false, -1, "//var/clips//Motion_MD_5_010003.mp4",
         ""},
        {"folder on a storage that is a prefix only", event("/mnt/sd01"), false, -1,
         "//mnt/sd01//Motion_MD_5_010003.mp4", ""},
        {"temporary folder outside the storage", event("/mnt/sd0/ev", "/etc"), true, -1,
         "//mnt/sd0/ev//Motion_MD_5_010003.mp4", "/etc/recording/E5/Motion_MD_5_010003.mp4"},
    };
    for (Case &c : cases) {
        SinkTask task{};
        // 3603 seconds after the epoch is 01:00:03 on 1970-01-01, hence 010003 in the names and
        // 19700101 for %F.
        EXPECT_EQ(name_file(task, c.params, 3603), c.update_result) << c.name;
        // The storage comes from the folder alone. With the temporary folder /etc it is still
        // found, and the refusal comes from the temporary path; /mnt/sd01 finds none, although its
        // text begins with the card's mount.
        EXPECT_EQ(task.storage != nullptr, c.has_storage) << c.name;
        EXPECT_STREQ(task.file_info.path, c.path) << c.name;
        EXPECT_STREQ(task.file_info.temp_path, c.temp_path) << c.name;
        EXPECT_EQ(task.file_info.use_temp, c.temp_path[0] != '\0') << c.name;
        EXPECT_STREQ(task.result.file_path, c.path) << c.name;
        EXPECT_EQ(task.search_time.tv_sec, kNow - 100 - 5) << c.name << ": trigger time less the pre-event time";
        EXPECT_EQ(task.stop_time.tv_sec, kNow - 100 + 7) << c.name << ": trigger time and the post-event time";
        EXPECT_EQ(task.read_mask, 3) << c.name;
        EXPECT_STREQ(task.file_info.format, "MP4") << c.name;
    }
}

TEST_F(SinkNaming, EventWithoutTriggerTimeStartsNow)
{
    SinkTaskParams params = event("");
    params.trigger_sec = 0;
    SinkTask task{};
    name_file(task, params, 0);
    EXPECT_EQ(task.search_time.tv_sec, kNow - 5);
    // The microseconds of the given time remain, since the pre-event time takes off whole seconds
    // only.
    EXPECT_EQ(task.search_time.tv_usec, 250000);
    EXPECT_EQ(task.stop_time.tv_sec, kNow + 7);
}

TEST_F(SinkNaming, ActionRecordingAndStreamTasks)
{
    SinkTaskParams action{};
    action.type = kSinkTaskAction;
    action.aid = 9;
    // An action finds its storage by this id, not by a folder as an event does.
    action.storage_id = 1;
    action.post_event_time = 4;
    std::snprintf(action.path, sizeof action.path, "/");
    std::snprintf(action.filename_format, sizeof action.filename_format, "snap_%%N_%%C");
    std::snprintf(action.file_format, sizeof action.file_format, "jpg");
    SinkTask task{};
    EXPECT_EQ(name_file(task, action, 0), 0);
    // The plan puts the mount, path and extension into the pattern but leaves %N and %C in place;
    // they are replaced for each file when it is named.
    EXPECT_STREQ(task.path_pattern, "//mnt/sd0///snap_%N_%C.jpg");
    EXPECT_STREQ(task.file_info.path, "//mnt/sd0///snap_9_0.jpg");
    EXPECT_EQ(task.read_mask, 4) << "JPEG track only";
    EXPECT_EQ(task.stop_time.tv_sec, kNow + 4);
    // Raised by hand because naming only reads the counter. The task is not planned again, so one
    // plan serves several files.
    task.file_counter = 1;
    sink_task_name_file(&task, 0);
    EXPECT_STREQ(task.file_info.path, "//mnt/sd0///snap_9_1.jpg") << "the counter names the next file";

    SinkTaskParams rec{};
    rec.type = kSinkTaskRecording;
    rec.rid = 3;
    rec.storage_id = 1;
    rec.max_file_length = 60;
    rec.video_start_time = kNow + 10; // a restart keeps its first base
    std::snprintf(rec.folder_format, sizeof rec.folder_format, "/%%F");
    std::snprintf(rec.temp_folder, sizeof rec.temp_folder, "/");
    std::snprintf(rec.filename_format, sizeof rec.filename_format, "rec_%%M-%%H-%%S");
    std::snprintf(rec.file_format, sizeof rec.file_format, "avi");
    SinkTask rec_task{};
    // 60 seconds is 00:01:00, and the format puts minutes before hours, hence 01-00-00.
    EXPECT_EQ(name_file(rec_task, rec, 60), 0);
    EXPECT_STREQ(rec_task.file_info.path, "/mnt/sd0//19700101/rec_01-00-00.avi");
    EXPECT_STREQ(rec_task.file_info.temp_path, "/mnt/sd0///recording/R3/rec_01-00-00.avi");
    EXPECT_STREQ(rec_task.file_info.temp_folder, "/mnt/sd0/.temp");
    EXPECT_EQ(rec_task.params.continue_flag, 1);
    // The search starts at the given base and not at kNow, and nothing is taken off because the
    // pre-event time is 0.
    EXPECT_EQ(rec_task.search_time.tv_sec, kNow + 10);
    // The base kNow + 10 is 30 s past a full minute, so the stop time is kNow + 40 and the first
    // file covers 30 s instead of 60.
    EXPECT_EQ(rec_task.stop_time.tv_sec, (kNow + 10) / 60 * 60 + 60) << "cut at the next multiple of the length";

    // The same request with no length and no earlier start; a fresh task keeps the values of the
    // one above out of the check.
    rec.max_file_length = 0;
    rec.video_start_time = 0;
    SinkTask endless{};
    name_file(endless, rec, 60);
    EXPECT_EQ(endless.stop_time.tv_sec, 0) << "no length: one file until stopped";
    EXPECT_EQ(endless.params.video_start_time, kNow) << "the start is kept for a restart";

    SinkTaskParams stream{};
    stream.type = kSinkTaskStream;
    stream.fd = 12;
    SinkTask stream_task{};
    // A stream has no path pattern, so naming returns at once and only the values set by filling
    // and planning are left to check.
    name_file(stream_task, stream, 0);
    EXPECT_STREQ(stream_task.file_info.sink_name, "stream");
    EXPECT_EQ(stream_task.params.file_length, 0);
    EXPECT_EQ(stream_task.storage, nullptr);
}

// Events are not in the list, since they can do without a storage.
TEST_F(SinkNaming, TasksWithoutTheirStorageAbort)
{
    for (int type : {kSinkTaskAction, kSinkTaskRecording}) {
        SinkTaskParams p{};
        p.type = type;
        p.storage_id = 7;
        SinkTask task{};
        // Filling still returns 0 here; the status and the reason carry the failure.
        EXPECT_EQ(sink_task_fill(&task, &p, "ffmpeg"), 0);
        EXPECT_EQ(task.status, kSinkAbort) << type;
        EXPECT_EQ(task.result.return_index, 0) << type;
        EXPECT_STREQ(task.result.reason, "storage is not exist") << type;
    }
    EXPECT_EQ(sink_task_fill(nullptr, nullptr, "ffmpeg"), -1);
}

} // namespace
