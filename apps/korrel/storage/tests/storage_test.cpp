// The storage manager against the real storage daemon stand-in, and the readers of its
// answers and of the mount table.
#include "media_storage_device.h"
#include "media_storage_manager.h"
#include "program_paths.h"
#include "storage_reply.h"

#include "daemon_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <sys/stat.h>

using namespace testing_support;

namespace {

// Covers the text readers alone, with no daemon: mixed case in type words and items, and answers
// that lack an item.
TEST(StorageReply, ListAndStatus)
{
    auto list = storage_list_parse("STORAGE: GETLIST_RET,List=SD 1+USB 2+cifs 3");
    ASSERT_TRUE(list);
    ASSERT_EQ(list->size(), 3u);
    EXPECT_EQ((*list)[2].type, "cifs");
    EXPECT_EQ((*list)[2].id, 3);
    EXPECT_EQ(storage_kind_of((*list)[2].type.c_str()), kStorageCifs);
    EXPECT_EQ(storage_kind_of("Floppy"), kStorageUnknown);
    // An answer without "List=" must be distinguishable from an empty list, since the manager
    // leaves its records alone on the former.
    EXPECT_FALSE(storage_list_parse("STORAGE: GETLIST_RET"));
    EXPECT_FALSE(storage_list_parse(""));

    StorageStatus s = storage_status_parse("STORAGE: GETSTATUS_RET,Exist=YES,Cause=umount,StorageType=1,Full=yes,"
                                           "Action=Delete,TotalSize=10,RemainSize=2,CleanSize=3");
    EXPECT_EQ(s.exist, 1);
    EXPECT_EQ(s.cause, 2);
    EXPECT_EQ(s.storage_type, 1u);
    EXPECT_EQ(s.full, 1);
    EXPECT_EQ(s.overwrite, 1);
    EXPECT_EQ(s.mount_path, "/tmp") << "no Mount item";
    EXPECT_EQ(s.directory, "/");
    EXPECT_EQ(s.total_size, 10u);
    // Remaining and clean sizes are multiplied by 1024 while the total above stays as sent.
    EXPECT_EQ(s.remain_size, 2u * 1024);
    EXPECT_EQ(s.clean_size, 3u * 1024);
}

// Looks for whole mount point fields, so neither a prefix nor a longer name may match.
TEST(MountTable, MatchesTheMountPointField)
{
    // The second line carries the four characters "\040" where the path has a space. The third has
    // "/r/mnt/mmc0" only among its options, where it must not be found.
    const std::string mounts = "tmpfs /r/mnt/sd0 tmpfs rw 0 0\n"
                               "/dev/sdb1 /r/mnt/usb\\040disk vfat rw 0 0\n"
                               "none /r/mnt/other tmpfs rw,/r/mnt/mmc0 0 0\n";
    struct {
        const char *path;
        bool mounted;
    } cases[] = {
        {"/r/mnt/sd0", true},       {"/r/mnt/sd0/", true}, {"/r/mnt/sd", false}, {"/r/mnt/sd01", false},
        {"/r/mnt/usb disk", true},  {"/r/mnt/mmc0", false}, {"/r/mnt", false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(mount_table_has(mounts, c.path), c.mounted) << c.path;
}

// The boundary cases are an equal path, a mount with a final slash, a sibling whose name merely
// starts the same, a parent and an empty mount.
TEST(StoragePath, WithinComparesOnAPathBoundary)
{
    EXPECT_TRUE(path_within("/mnt/mmc0", "/mnt/mmc0"));
    EXPECT_TRUE(path_within("/mnt/mmc0/x", "/mnt/mmc0"));
    EXPECT_TRUE(path_within("/mnt/mmc0/x", "/mnt/mmc0/"));
    EXPECT_FALSE(path_within("/mnt/mmc01/x", "/mnt/mmc0"));
    EXPECT_FALSE(path_within("/mnt", "/mnt/mmc0"));
    EXPECT_FALSE(path_within("/mnt/x", ""));
}

// Gives each test a camera root of its own and a running daemon whose storages come from a table
// file there. The tests drive updates by hand and do not start the manager's thread, so the list
// changes only when a test asks for it.
class StorageManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        make_camera_root(root_.path());
        setenv("CAMERA_ROOT", root_.path().c_str(), 1);
        start_daemon();
    }
    void TearDown() override
    {
        // The list is global to the process and would carry records into the next test. With no
        // thread started, this only releases and empties it.
        media_storage_manager_stop();
        unsetenv("CAMERA_ROOT");
    }
    void start_daemon()
    {
        daemon_ = std::make_unique<DaemonProcess>(STORAGE_DAEMON_PATH, std::vector<std::string>{}, root_.path(),
                                                  root_.path() + "/storage.log");
        // Queries sent before the daemon listens could go unanswered, so the test waits for this
        // line.
        ASSERT_TRUE(daemon_->wait_output("listening")) << daemon_->output();
    }
    // Rewriting the table changes what the daemon answers to later queries, without restarting it.
    void table(const std::string &text) { write_file(root_.path() + "/etc/storage.conf", text); }
    std::string root_file(const std::string &rel) const { return root_.path() + rel; }
    // A missing id marks the test as failed but lets it go on with an empty snapshot.
    StorageSnapshot only(int id)
    {
        for (const StorageSnapshot &s : media_storage_manager_snapshot()) {
            if (s.id == id)
                return s;
        }
        ADD_FAILURE() << "no storage " << id;
        return {};
    }

    // Declared before the daemon so that it is destroyed after it: the folder outlasts the process
    // that uses it.
    TempDir root_;
    std::unique_ptr<DaemonProcess> daemon_;
};

// Id 1 changes kind from SD to CIFS while id 2 vanishes from the table, so one update shows both
// replacement and keeping.
TEST_F(StorageManager, ListChangesReplaceRecordsOfAnotherKindAndKeepUnlistedOnes)
{
    table("SD 1 Mount=/mnt/sd0\nUSB 2 Mount=/mnt/usb0\n");
    media_storage_manager_update_st_list();
    auto list = media_storage_manager_snapshot();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].kind, kStorageSd);
    EXPECT_EQ(list[1].kind, kStorageUsb);
    EXPECT_EQ(list[1].status.mount_path, "/mnt/usb0");
    // This reference is held across the update to show that dropping a record from the list does
    // not end it.
    StorageRef held = media_storage_get_by_id(1, false);
    ASSERT_TRUE(held);

    table("CIFS 1 Exist=yes Mount=/mnt/net\n");
    media_storage_manager_update_st_list();
    list = media_storage_manager_snapshot();
    // Still two: the SD record went, the CIFS one was appended, and the USB one stayed.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(only(1).kind, kStorageCifs);
    EXPECT_EQ(only(1).status.mount_path, "/mnt/net");
    EXPECT_EQ(only(2).kind, kStorageUsb) << "a storage no longer listed stays";
    EXPECT_EQ(media_storage_get_path(held), "/mnt/sd0") << "a held record outlives its removal";
}

TEST_F(StorageManager, LookupsThatMissRefreshTheListAndStillMiss)
{
    table("SD 1 Mount=/mnt/mmc0\n");
    media_storage_manager_update_st_list();
    // USB 2 is in the table but not yet in the manager's list, so the next lookup has to miss.
    table("SD 1 Mount=/mnt/mmc0\nUSB 2 Mount=/mnt/usb0\n");
    EXPECT_FALSE(media_storage_get_by_id(2, true));
    EXPECT_TRUE(media_storage_get_by_id(2, false)) << "the refreshed list has it now";

    EXPECT_TRUE(media_storage_get_by_mount("/mnt/mmc0/20260101"));
    EXPECT_TRUE(media_storage_get_by_mount("/mnt/mmc0"));
    EXPECT_FALSE(media_storage_get_by_mount("/mnt/mmc01/x"));
    EXPECT_EQ(media_storage_is_alive(kStorageSd), 1);
    // The earlier miss brought this storage into the list, so the folder is found without another
    // update.
    EXPECT_EQ(media_storage_get_folder(kStorageUsb), "/mnt/usb0");
    EXPECT_EQ(media_storage_get_folder(kStorageNfs), "");
}

// Walks the exist flag through 0, 1 and 1 again, and expects the recordings to be moved only at
// the step from 0 to 1.
TEST_F(StorageManager, APresentStorageMovesLeftOverRecordingsAsideOnce)
{
    // The mount path comes from the storage daemon: it is never given to a shell.
    const std::string mount = "/mnt/a$(id>pwned);b";
    table("SD 1 Exist=no Mount=" + mount + "\n");
    write_file(root_file(mount + "/recording/R1/clip.mp4"), "data");
    // The record is created with exist 0, so no cleanup runs and the clip stays in place.
    media_storage_manager_update_st_list();
    StorageRef sd = media_storage_get_by_id(1, false);
    ASSERT_TRUE(sd);
    EXPECT_TRUE(std::filesystem::exists(root_file(mount + "/recording/R1/clip.mp4")));

    table("SD 1 Exist=yes Mount=" + mount + "\n");
    // Now the flag rises, and the cleanup has moved the recordings by the time the call returns.
    media_storage_manager_update_status(sd);
    EXPECT_FALSE(std::filesystem::exists(root_file(mount + "/recording")));
    int moved = 0;
    for (const auto &entry : std::filesystem::directory_iterator(root_file(mount + "/.temp"))) {
        EXPECT_TRUE(std::filesystem::exists(entry.path() / "R1/clip.mp4"));
        ++moved;
    }
    // One folder under ".temp" means the move happened a single time.
    EXPECT_EQ(moved, 1);

    // A new recording, written while the storage is already present, must survive the next status
    // answer.
    write_file(root_file(mount + "/recording/R2/new.mp4"), "data");
    media_storage_manager_update_status(sd);
    EXPECT_TRUE(std::filesystem::exists(root_file(mount + "/recording/R2/new.mp4"))) << "only a change to present";
    EXPECT_FALSE(std::filesystem::exists("pwned"));
    EXPECT_FALSE(std::filesystem::exists(root_file("/mnt/pwned")));
}

// Covers two ways of getting no answer: a daemon that keeps silent and one that has ended.
TEST_F(StorageManager, AnUnansweredStatusQueryKeepsTheLastState)
{
    table("SD 1 Exist=yes Mount=/mnt/sd0 Full=yes\n");
    media_storage_manager_update_st_list();
    StorageRef sd = media_storage_get_by_id(1, false);
    ASSERT_TRUE(sd);
    ASSERT_EQ(only(1).status.exist, 1);

    // The table also changes exist and mount, so a status wrongly taken over would show in the
    // checks below.
    table("Silent=yes\nSD 1 Exist=no Mount=/mnt/other\n");
    media_storage_manager_update_status(sd);
    EXPECT_EQ(only(1).status.exist, 1) << "a storage daemon that does not answer changes nothing";
    EXPECT_EQ(only(1).status.mount_path, "/mnt/sd0");
    EXPECT_EQ(media_storage_is_writable(sd), 0) << "full and not to be overwritten";

    // Ends the daemon process. The list update then gets no "List=" to work with, so the one
    // record remains.
    daemon_.reset();
    media_storage_manager_update_status(sd);
    media_storage_manager_update_st_list();
    EXPECT_EQ(only(1).status.exist, 1) << "nor does one that is gone";
    EXPECT_EQ(media_storage_manager_snapshot().size(), 1u);
}

} // namespace
