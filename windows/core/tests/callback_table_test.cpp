/*
 * Sets callbacks in a CallbackTable and checks which of them run, and with which arguments, after
 * slots are set, replaced or reset. The callbacks are plain functions without captures, so what
 * they record goes through the user pointer, which the table passes back as their last argument.
 * The last two tests check the locking: a callback may change its own slot, and ResetAll returns
 * only once a running callback has ended.
 */
#include "callback_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

struct StatusLog {
    std::vector<int> codes;
    std::vector<void *> users;
};

void VEXASDK_CALL log_status(int code, void *user)
{
    auto *log = static_cast<StatusLog *>(user);
    log->codes.push_back(code);
    log->users.push_back(user);
}

// Set takes a void pointer whatever the slot's type; the typed parameter here lets the compiler
// check that a status callback is passed.
void *as_function(SDK_StatusCallback callback) { return reinterpret_cast<void *>(callback); }

void VEXASDK_CALL count_call(int, void *user) { ++*static_cast<std::atomic<int> *>(user); }

struct ReplacingContext {
    CallbackTable table;
    StatusLog log;
};

void VEXASDK_CALL replace_own_slot(int, void *user)
{
    auto *c = static_cast<ReplacingContext *>(user);
    c->table.Set(SDK_CB_STATUS, as_function(log_status), &c->log);
}

struct BlockingFrame {
    std::atomic<bool> entered{false};
    std::atomic<bool> release{false};
    std::atomic<bool> returned{false};
};

void VEXASDK_CALL block_in_frame(const SDK_FrameInfo *, void *user)
{
    auto *s = static_cast<BlockingFrame *>(user);
    s->entered = true;
    while (!s->release)
        std::this_thread::yield();
    s->returned = true;
}

TEST(CallbackTable, TypesOutsideTheSlotsAreIgnored)
{
    CallbackTable table;
    StatusLog log;
    table.Set(SDK_CB_STATUS, as_function(log_status), &log);
    // A write that strayed into the status slot would clear it, and the 6 sent below would go
    // unlogged.
    for (int type : {7, -1, 100}) {
        table.Set(type, nullptr, nullptr);
        table.Reset(type);
    }
    table.Status(6);
    EXPECT_EQ(log.codes, std::vector<int>{6});
}

TEST(CallbackTable, ResetSilencesASlotUntilItIsSetAgain)
{
    CallbackTable table;
    StatusLog first, second;
    table.Set(SDK_CB_STATUS, as_function(log_status), &first);
    table.Status(1);
    table.Reset(SDK_CB_STATUS);
    table.Status(2);
    table.Set(SDK_CB_STATUS, as_function(log_status), &second);
    table.Status(4);
    EXPECT_EQ(first.codes, std::vector<int>{1});
    EXPECT_EQ(second.codes, std::vector<int>{4});
    EXPECT_EQ(second.users, std::vector<void *>{&second});
}

TEST(CallbackTable, ResetAllClearsEverySlot)
{
    CallbackTable table;
    std::atomic<int> calls{0};
    for (int type = 0; type < SDK_CALLBACK_SLOTS; ++type)
        table.Set(type, reinterpret_cast<void *>(count_call), &calls);
    table.ResetAll();
    table.Status(1);
    table.Invoke<SDK_MDLevelCallback>(SDK_CB_MD_LEVEL, 50);
    table.Invoke<SDK_EventCallback>(SDK_CB_EVENT, 22, nullptr);
    EXPECT_EQ(calls.load(), 0);
}

// A callback may replace its own slot: the slot's lock is entered again by its holder.
TEST(CallbackTable, ACallbackMaySetItsOwnSlot)
{
    ReplacingContext context;
    // Status(3) reaches replace_own_slot, which logs nothing but puts log_status in the slot, so
    // only the 5 is logged.
    context.table.Set(SDK_CB_STATUS, reinterpret_cast<void *>(replace_own_slot), &context);
    context.table.Status(3);
    context.table.Status(5);
    EXPECT_EQ(context.log.codes, std::vector<int>{5});
}

// Clearing the slots while a frame callback runs on another thread returns only after
// that callback has returned, so the caller may free what the callback uses.
TEST(CallbackTable, ResetAllWaitsForARunningCallback)
{
    BlockingFrame shared;
    CallbackTable table;
    table.Set(SDK_CB_VIDEO_FRAME, reinterpret_cast<void *>(block_in_frame), &shared);
    std::thread worker([&] {
        SDK_FrameInfo info{};
        table.Invoke<SDK_VideoFrameCallback>(SDK_CB_VIDEO_FRAME, static_cast<const SDK_FrameInfo *>(&info));
    });
    // The reset must start while the callback is running, or there would be nothing for it to wait
    // for.
    while (!shared.entered)
        std::this_thread::yield();
    bool returned_before_reset_ended = false;
    std::thread resetter([&] {
        table.ResetAll();
        // Read as soon as ResetAll returns. If it did not wait, the callback would normally still
        // be spinning and this would be false. A plain bool is enough, because the test reads it
        // after joining this thread.
        returned_before_reset_ended = shared.returned.load();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let ResetAll reach the slot
    shared.release = true;
    resetter.join();
    worker.join();
    EXPECT_TRUE(returned_before_reset_ended);
}

} // namespace
