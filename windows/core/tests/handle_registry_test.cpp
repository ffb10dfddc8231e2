#include "handle_registry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace {

// Counts live objects; its destructor can be held up to show where destruction happens.
struct Counted {
    static inline std::atomic<int> alive{0};
    std::atomic<bool> *hold_destructor = nullptr;
    std::atomic<bool> *destructor_entered = nullptr;
    Counted() { ++alive; }
    ~Counted()
    {
        if (destructor_entered != nullptr)
            *destructor_entered = true;
        while (hold_destructor != nullptr && hold_destructor->load())
            std::this_thread::yield();
        --alive;
    }
};

using Registry = HandleRegistry<Counted>;

std::unique_ptr<Counted> make_counted() { return std::make_unique<Counted>(); }

class HandleRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { Counted::alive = 0; }
    Registry registry;
};

TEST_F(HandleRegistryTest, NewBeforeInitCreatesNothing)
{
    EXPECT_EQ(registry.New(make_counted), static_cast<SDK_HANDLE>(SDK_ERR_NOT_INIT));
    EXPECT_EQ(Counted::alive.load(), 0);
    EXPECT_FALSE(registry.Initialised());
}

TEST_F(HandleRegistryTest, HandlesAreNonZeroIdsNeverGivenOutTwice)
{
    registry.Init();
    std::set<SDK_HANDLE> seen;
    for (int i = 0; i < 100; ++i) {
        SDK_HANDLE handle = registry.New(make_counted);
        EXPECT_NE(handle, 0u);
        EXPECT_LT(handle, 0x80000000u);
        EXPECT_TRUE(seen.insert(handle).second) << "handle " << handle << " given out twice";
        registry.Delete(handle);
    }
    EXPECT_EQ(Counted::alive.load(), 0);
    registry.Exit();
}

TEST_F(HandleRegistryTest, UnknownAndDeletedHandlesAreNotFound)
{
    registry.Init();
    SDK_HANDLE kept = registry.New(make_counted);
    SDK_HANDLE deleted = registry.New(make_counted);
    registry.Delete(deleted);
    EXPECT_TRUE(registry.Find(kept));
    for (SDK_HANDLE unknown : {SDK_HANDLE{0}, deleted, kept + 1000, SDK_HANDLE{0xffffffffu}}) {
        EXPECT_FALSE(registry.Find(unknown)) << unknown;
        registry.Delete(unknown); // changes nothing
    }
    EXPECT_EQ(registry.Count(), 1u);
    registry.Exit();
}

TEST_F(HandleRegistryTest, OnlyTheLastExitDestroysTheHandles)
{
    registry.Init();
    registry.Init();
    SDK_HANDLE handle = registry.New(make_counted);
    registry.Exit();
    EXPECT_TRUE(registry.Find(handle));
    EXPECT_EQ(Counted::alive.load(), 1);
    registry.Exit();
    EXPECT_FALSE(registry.Initialised());
    EXPECT_EQ(Counted::alive.load(), 0);
    EXPECT_EQ(registry.New(make_counted), static_cast<SDK_HANDLE>(SDK_ERR_NOT_INIT));
}

TEST_F(HandleRegistryTest, AnUnmatchedExitIsIgnored)
{
    EXPECT_FALSE(registry.Exit());
    registry.Init();
    EXPECT_TRUE(registry.Exit()) << "matched its Init";
    EXPECT_FALSE(registry.Exit());
    registry.Init();
    EXPECT_TRUE(registry.Initialised()); // the extra Exit did not use up this Init
    SDK_HANDLE handle = registry.New(make_counted);
    EXPECT_TRUE(registry.Find(handle));
    registry.Exit();
}

// Delete waits for an export that still uses the handle, and destroys it outside the
// list's lock: other handles stay usable while it is being destroyed.
TEST_F(HandleRegistryTest, DeleteDestroysOnceUnusedAndOutsideTheLock)
{
    registry.Init();
    SDK_HANDLE slow = registry.New(make_counted);
    SDK_HANDLE other = registry.New(make_counted);
    std::atomic<bool> hold{true}, entered{false}, deleted{false};
    std::optional<Registry::Ref> in_use{registry.Find(slow)};
    (*in_use)->hold_destructor = &hold;
    (*in_use)->destructor_entered = &entered;
    std::thread deleter([&] {
        registry.Delete(slow);
        deleted = true;
    });
    while (registry.Find(slow)) // unlinked at once
        std::this_thread::yield();
    EXPECT_FALSE(deleted.load()) << "Delete returned while an export still used the handle";
    EXPECT_FALSE(entered.load()) << "destroyed while still in use";
    in_use.reset();
    while (!entered.load())
        std::this_thread::yield();
    EXPECT_TRUE(registry.Find(other)) << "the list is blocked while a handle is destroyed";
    SDK_HANDLE added = registry.New(make_counted);
    EXPECT_TRUE(registry.Find(added));
    hold = false;
    deleter.join();
    EXPECT_EQ(Counted::alive.load(), 2);
    registry.Exit();
    EXPECT_EQ(Counted::alive.load(), 0);
}

// Eight threads each initialise, create, use, delete and exit, over and over: the list's
// lock outlives every pairing of Init and Exit, and every object is destroyed once.
TEST_F(HandleRegistryTest, ConcurrentInitNewDeleteExit)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::vector<std::thread> threads;
    std::atomic<int> refused{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int round = 0; round < kRounds; ++round) {
                registry.Init();
                SDK_HANDLE handle = registry.New(make_counted);
                if (handle == static_cast<SDK_HANDLE>(SDK_ERR_NOT_INIT)) {
                    ++refused; // cannot happen while this thread's Init is unmatched
                } else if (round % 2 == 0) {
                    registry.Find(handle); // may already be gone with a last Exit elsewhere
                    registry.Delete(handle);
                }
                registry.Exit();
            }
        });
    for (auto &thread : threads)
        thread.join();
    EXPECT_EQ(refused.load(), 0);
    EXPECT_FALSE(registry.Initialised());
    EXPECT_EQ(registry.Count(), 0u);
    EXPECT_EQ(Counted::alive.load(), 0);
}

} // namespace
