/*
 * Runs many countdowns on a single alarm. Remaining times are relative to the last arming, so a
 * change cancels the alarm, charges the elapsed time to the running slots and arms again for the
 * smallest remainder. Arming also records, as bit masks in g_tables, which slots hold that
 * smallest value, and the expiry pass goes by those marks rather than by the clock.
 * action_timeout_reset has to size the table first, since until then every slot counts as outside
 * it.
 */
#include "action_timeout.h"

#include "action_clock.h"
#include "action_jobs.h"
#include "action_result.h"
#include "camera_log.h"
#include "event_db.h"
#include "plimond.h"

#include <array>
#include <vector>

namespace {

struct TimeoutSlot {
    int64_t remaining_us = 0; // 0: off
    int keep_alive_count = 0;
};

using TimeoutRow = std::array<TimeoutSlot, kTimeoutSlotsPerEvent>;

struct TimeoutTable {
    std::vector<TimeoutRow> rows; // one per event number below the event count
    // Clock reading to which every remaining_us refers; arm_earliest moves it even when nothing is
    // running.
    int64_t last_armed_us = 0;
};

TimeoutTable g_timeouts;

bool in_table(int e, int a)
{
    return e >= 0 && static_cast<std::size_t>(e) < g_timeouts.rows.size() && a >= 0 && a < kTimeoutSlotsPerEvent;
}

uint32_t &expiry_mask(int e)
{
    // evt_db_reset empties the masks independently of the rows, so they are grown here before
    // indexing. The caller must have checked e, and a later growth invalidates the returned
    // reference.
    if (g_tables.expiry_masks.size() < g_timeouts.rows.size())
        g_tables.expiry_masks.resize(g_timeouts.rows.size(), 0);
    return g_tables.expiry_masks[static_cast<std::size_t>(e)];
}

// Charges the time since the last re-arming to every running slot; a slot that would
// reach zero keeps 1 µs, so that it expires at the next alarm.
void charge_elapsed(int64_t now)
{
    const int64_t elapsed = now - g_timeouts.last_armed_us;
    if (elapsed < 1)
        return;
    // With 12,000,000 elapsed, a slot at 30,000,000 drops to 18,000,000 and one at 5,000,000
    // becomes 1. Storing 0 instead would switch that slot off and its expiry would be lost.
    for (TimeoutRow &row : g_timeouts.rows)
        for (TimeoutSlot &slot : row)
            if (slot.remaining_us != 0)
                slot.remaining_us = slot.remaining_us > elapsed ? slot.remaining_us - elapsed : 1;
    VLOG(0, "%s => time passing = %lld\n", "action_handle_set_timeout", static_cast<long long>(elapsed));
}

// Marks the slots holding the smallest remaining time and arms the alarm for it.
void arm_earliest(int e, int a, int64_t now)
{
    int64_t smallest = 0;
    for (const TimeoutRow &row : g_timeouts.rows)
        for (const TimeoutSlot &slot : row)
            if (slot.remaining_us > 0 && (smallest == 0 || slot.remaining_us < smallest))
                smallest = slot.remaining_us;
    g_timeouts.last_armed_us = now;
    if (smallest == 0)
        return;
    // Each row's mask is rebuilt, so marks from the previous arming disappear. Slots that tie for
    // the smallest time are all marked and expire in the same pass.
    for (std::size_t n = 0; n < g_timeouts.rows.size(); ++n) {
        uint32_t mask = 0;
        for (int j = 0; j < kTimeoutSlotsPerEvent; ++j)
            if (g_timeouts.rows[n][j].remaining_us == smallest)
                mask |= uint32_t{1} << j;
        expiry_mask(static_cast<int>(n)) = mask;
    }
    // From 1,000,000 µs up the alarm takes whole seconds, rounded down: 2,500,000 arms 2 s, and
    // the marked slot then counts as expired although half a second was left.
    if (smallest <= 999'999) {
        action_clock().arm_us(smallest);
        VLOG(0, "Event[%d]Action[%d] timeout set => ualarm(%lld) !!\n", e, a, static_cast<long long>(smallest));
    } else {
        action_clock().arm_seconds(smallest / 1'000'000);
        VLOG(0, "Event[%d]Action[%d] timeout set => alarm(%lld) !!\n", e, a,
             static_cast<long long>(smallest / 1'000'000));
    }
}

// The pair (e, a) only labels the log line; the whole table is charged and armed.
void rearm(int e, int a)
{
    ActionClock &clock = action_clock();
    clock.cancel();
    const int64_t now = clock.now_us();
    charge_elapsed(now);
    arm_earliest(e, a, now);
}

void clear_slot(int e, int a)
{
    g_timeouts.rows[e][a] = TimeoutSlot{};
    mask_clear(expiry_mask(e), a);
}

// One marked slot at expiry: a Waiting action reports and runs 30 s more, or fails.
void expire(int e, int a)
{
    EventEntry *event = evt_db_find_event(e);
    EventAction *action = event != nullptr ? evt_db_find_action(*event, a) : nullptr;
    // Slots run up to number 7 but states has only four entries, so the bound is tested before the
    // index is used.
    if (action == nullptr || a >= kActionsPerEvent || event->states[a] != kActionWaiting) {
        clear_slot(e, a); // nothing waits here any more: the slot must not keep winning
        return;
    }
    TimeoutSlot &slot = g_timeouts.rows[e][a];
    slot.keep_alive_count += 1;
    const int timeout = g_action_settings.event_server_timeout;
    // With a time-out of 90, the first and second expiry give 30 and 60 and continue; the third
    // gives 90, which is not below 90, and fails. A time-out of 30 or less fails at the first
    // expiry.
    if (slot.keep_alive_count * kKeepAliveSeconds < timeout) {
        VLOG(kLogAlways, "Timeout %d secs, continue.\n", slot.keep_alive_count * kKeepAliveSeconds);
        action_send_result(e, a, action->type, "Return=Alive");
        // Only the slot is set here; action_handle_alarm arms the alarm once, after all marked
        // slots are done.
        slot.remaining_us = kKeepAliveUs;
        return;
    }
    VLOG(kLogAlways, "Timeout over %d, stop!\n", timeout);
    event->states[a] = kActionIdle;
    action_send_result(e, a, action->type, "Return=Fail,Desc=Fail;00010;service timeout");
    action_job_discard(e, a);
    clear_slot(e, a);
}

} // namespace

void action_timeout_reset(int event_count)
{
    g_timeouts.rows.assign(static_cast<std::size_t>(event_count > 0 ? event_count : 0), TimeoutRow{});
    g_timeouts.last_armed_us = action_clock().now_us();
    action_clock().cancel();
}

void action_handle_set_timeout(int64_t remaining_us, int e, int a)
{
    if (!in_table(e, a)) {
        VLOG(kLogAlways, "Event[%d]Action[%d] has no time-out slot (event count %zu), not timed\n", e, a,
             g_timeouts.rows.size());
        return;
    }
    ActionClock &clock = action_clock();
    clock.cancel();
    const int64_t now = clock.now_us();
    // Charging comes before the new value is stored, otherwise the new time-out would be shortened
    // by time that passed before it was set.
    charge_elapsed(now);
    g_timeouts.rows[e][a].remaining_us = remaining_us;
    arm_earliest(e, a, now);
}

void action_timeout_clear(int e, int a)
{
    if (!in_table(e, a))
        return;
    clear_slot(e, a);
    rearm(e, a);
}

void action_handle_alarm()
{
    // The marks as they stand when the pass begins; what they mark has run out now.
    std::vector<uint32_t> marked(g_timeouts.rows.size());
    bool any = false;
    for (std::size_t n = 0; n < marked.size(); ++n) {
        marked[n] = expiry_mask(static_cast<int>(n));
        for (int j = 0; j < kTimeoutSlotsPerEvent; ++j)
            if ((marked[n] >> j & 1u) != 0) {
                // Zero takes the slot out of the charge below; expire then either gives it a new
                // period or clears it.
                g_timeouts.rows[n][j].remaining_us = 0;
                any = true;
            }
    }
    if (!any)
        return;
    ActionClock &clock = action_clock();
    clock.cancel();
    const int64_t now = clock.now_us();
    // Charged before the expiries run, so that a slot restarted with 30 s does not lose the time
    // that has just passed.
    charge_elapsed(now);
    int last_e = -1, last_a = -1;
    for (std::size_t n = 0; n < marked.size(); ++n) {
        for (int j = 0; j < kTimeoutSlotsPerEvent; ++j) {
            if ((marked[n] >> j & 1u) == 0)
                continue;
            last_e = static_cast<int>(n);
            last_a = j;
            mask_clear(expiry_mask(last_e), j);
            expire(last_e, j);
        }
    }
    arm_earliest(last_e, last_a, now); // what remains runs on, also when nothing was re-armed
}

// The value is as of the last charge; time that has passed since then is not subtracted.
int64_t action_timeout_remaining(int e, int a) { return in_table(e, a) ? g_timeouts.rows[e][a].remaining_us : -1; }

int action_timeout_count(int e, int a) { return in_table(e, a) ? g_timeouts.rows[e][a].keep_alive_count : -1; }
