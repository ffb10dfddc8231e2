/*
 * Loads configuration files written to a temporary directory and checks what can be read back. The
 * fixture tests take a handle from cfg_init, find the "root" node in it, then look up dotted keys
 * below that node. The param_get tests name no file: CAMERA_ROOT points at the directory, and the
 * values read stay as loaded until param_reload runs.
 */
#include "cfg.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using testing_support::TempDir;
using testing_support::write_file;

namespace {

// Line positions count here: the two malformed lines are the eighth and ninth, and
// MalformedLinesAreSkippedAndTheRestLoads looks for exactly those numbers in the error output. Add
// new lines after them or adjust that test.
const char *kFixture = "# demo\n"
                       "\n"
                       "Image.Count=2\n"
                       "Image.Prifix=I\n"
                       "Image.I0.Appearance.Resolution=1920x1080\n"
                       "Image.I0.Text=Front door cam\n"
                       "Image.I1.Name=\n"
                       "this line has no equals sign\n"
                       "=value without key\n"
                       "StreamProfile.S0.Name=Main stream\r\n";

class CfgTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        path_ = dir_.file("/etc/device.conf");
        write_file(path_, kFixture);
        handle_ = cfg_init(path_.c_str());
        ASSERT_NE(handle_, nullptr);
        root_ = cfg_find_param_node(handle_, "root");
        ASSERT_NE(root_, nullptr);
    }
    void TearDown() override { EXPECT_EQ(cfg_deinit(handle_), 0); }

    // Returns the value, or "<fail:...>" around whatever the buffer holds after a failed read. An
    // absent key passes its null node straight on, so lookup failures and nodes without a value
    // take the same route.
    std::string get(const char *key, int size = 128)
    {
        // Known starting text makes a write during a failed read visible.
        char buf[128] = "untouched";
        cfg_node *node = cfg_find_param_node(root_, key);
        if (cfg_get_param_value(node, buf, size) != 0)
            return std::string("<fail:") + buf + ">";
        return buf;
    }

    TempDir dir_;
    std::string path_;
    cfg_node *handle_ = nullptr;
    cfg_node *root_ = nullptr;
};

TEST_F(CfgTest, ReadsValuesAndLeavesBufferOnFailure)
{
    // The size includes the terminating NUL: with 5, "1920x1080" is cut to the four characters
    // "1920".
    struct Case {
        const char *key;
        int size;
        std::string expected;
    } cases[] = {
        {"Image.Count", 128, "2"},
        {"Image.I0.Text", 128, "Front door cam"},         // blanks inside a value
        {"Image.I1.Name", 128, ""},                       // empty value still has a node
        {"Image.Prifix", 3, "I"},                         // short buffer
        {"Image.I0.Appearance.Resolution", 5, "1920"},    // cut within the size
        {"StreamProfile.S0.Name", 128, "Main stream"},    // CRLF line ending
        {"Image.Missing", 128, "<fail:untouched>"},       // absent key: buffer untouched
        {"Image.I0", 128, "<fail:untouched>"},            // prefix node has no value
    };
    for (const auto &c : cases)
        EXPECT_EQ(get(c.key, c.size), c.expected) << c.key;
}

TEST_F(CfgTest, NodesForKeysAndDottedPrefixes)
{
    EXPECT_NE(cfg_find_param_node(root_, "Image"), nullptr);
    EXPECT_NE(cfg_find_param_node(root_, "Image.I0.Appearance"), nullptr);
    EXPECT_NE(cfg_find_param_node(root_, "Image.I1.Name"), nullptr);
    EXPECT_EQ(cfg_find_param_node(root_, "Image.I"), nullptr); // not a whole component
    EXPECT_EQ(cfg_find_param_node(root_, "Nothing"), nullptr);
    // Lookup relative to an inner node.
    cfg_node *image = cfg_find_param_node(root_, "Image.I0");
    char buf[32];
    ASSERT_EQ(cfg_get_param_value(cfg_find_param_node(image, "Text"), buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "Front door cam");
    // A null node must give an error, which is what lets lookups be nested in the read call
    // without a check between them.
    EXPECT_NE(cfg_get_param_value(nullptr, buf, sizeof buf), 0);
}

TEST_F(CfgTest, MalformedLinesAreSkippedAndTheRestLoads)
{
    testing::internal::CaptureStderr();
    // SetUp has already loaded this file, but before the capture began, so a second load is needed
    // to collect its messages.
    cfg_node *h = cfg_init(path_.c_str());
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_NE(h, nullptr);
    // Numbering starts at 1 and counts the comment and the blank line too.
    EXPECT_NE(err.find(path_ + ":8:"), std::string::npos) << err;
    EXPECT_NE(err.find(path_ + ":9:"), std::string::npos) << err;
    char buf[8];
    EXPECT_EQ(cfg_get_param_value(cfg_find_param_node(cfg_find_param_node(h, "root"), "Image.Count"), buf,
                                  sizeof buf),
              0);
    cfg_deinit(h);
}

// Eight threads read through both the handle and param_get while a ninth keeps reloading. The file
// never changes, so a failed read or a value other than "2" means a reader met a table in the
// middle of being replaced.
TEST_F(CfgTest, ConcurrentReadersSeeTheSameValues)
{
    setenv("CAMERA_ROOT", dir_.path().c_str(), 1); // before any thread reads the environment
    std::vector<std::thread> readers;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        readers.emplace_back([&] {
            for (int i = 0; i < 2000; ++i) {
                char buf[16];
                cfg_node *node = cfg_find_param_node(root_, "Image.Count");
                if (cfg_get_param_value(node, buf, sizeof buf) != 0 || std::string(buf) != "2")
                    ++wrong;
                if (param_get("Image.Count", buf, sizeof buf) != 0 || std::string(buf) != "2")
                    ++wrong;
            }
        });
    }
    readers.emplace_back([] {
        for (int i = 0; i < 50; ++i)
            param_reload();
    });
    for (auto &t : readers)
        t.join();
    // Must follow the joins, since changing the environment while another thread reads it is a
    // data race.
    unsetenv("CAMERA_ROOT");
    EXPECT_EQ(wrong.load(), 0);
}

TEST(CfgInit, MissingFileFails) { EXPECT_EQ(cfg_init("/nonexistent/device.conf"), nullptr); }

TEST(ParamGet, ReloadSeesNewContents)
{
    TempDir dir;
    setenv("CAMERA_ROOT", dir.path().c_str(), 1);
    write_file(dir.file("/etc/device.conf"), "Network.HostName=cam-a\n");
    // Loaded values outlive a test within the process, so an explicit reload is needed to drop
    // those from another directory.
    ASSERT_EQ(param_reload(), 0);
    char buf[64] = "x";
    ASSERT_EQ(param_get("Network.HostName", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "cam-a");
    write_file(dir.file("/etc/device.conf"), "Network.HostName=cam-b\n");
    ASSERT_EQ(param_get("Network.HostName", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "cam-a"); // not reloaded yet
    ASSERT_EQ(param_reload(), 0);
    ASSERT_EQ(param_get("Network.HostName", buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "cam-b");
    // The failed read must leave the earlier "cam-b" in the buffer.
    EXPECT_EQ(param_get("Network.Missing", buf, sizeof buf), -1);
    EXPECT_STREQ(buf, "cam-b");
    unsetenv("CAMERA_ROOT");
}

} // namespace
