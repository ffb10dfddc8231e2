// The tables, their lookups, the start-up load and the event entries.
#include "event_db.h"

#include "action_log.h"
#include "camera_log.h"
#include "config_store.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

// Entries are held by pointer, so an EventEntry or ServerEntry address stays valid while the
// vectors grow, until that entry is removed or the tables are reset.
EventTables g_tables;

namespace {

// The arguments must match the pattern as for printf. Results longer than 159 characters are cut.
std::string format(const char *pattern, auto... values)
{
    char text[160];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// A table size read from the store; a negative count reads as 0.
int read_count(const ConfigStore &store, const char *key)
{
    const int count = store.number(key);
    // evt_db_init converts the event count to size_t for the mask table, where a negative number
    // would become an enormous size.
    if (count < 0) {
        VLOG(kLogAlways, "%s is negative (%d), taken as 0\n", key, count);
        return 0;
    }
    return count;
}

// Only the first letter counts; an empty input text passes NUL and gives "Other".
const char *trigger_kind(char first_letter)
{
    switch (first_letter) {
    case 'I': return "AlarmIn";
    case 'M': return "Motion";
    case 'P': return "Periodically";
    default: return "Other";
    }
}

// Loads the servers of one type (start-up), continuing the ids at `next_id`.
void load_servers_of_type(const ConfigStore &store, int type, int &next_id)
{
    const char *name = server_type_name(type);
    const std::string count_key = format("EventServers.%s.Count", name);
    if (!store.has(count_key))
        return;
    const int count = store.number(count_key);
    if (count <= 0)
        return;
    // Kept because next_id moves on in the loop below. If an earlier type took ids 0 and 1, three
    // servers of this type get 2, 3 and 4, and first_id stays 2.
    const int first_id = next_id;
    for (int k = 0; k < count; ++k)
        evt_db_server_param_add_dynac(next_id++, type, k);
    // MaxCnt is only an upper bound. With a count of 2 and a maximum of 5, k = 2 looks for an id
    // that was not added, and the loop stops there; later types have not been given ids yet.
    const int max_count = store.number(format("EventServers.%s.MaxCnt", name));
    for (int k = 0; k < max_count; ++k) {
        ServerEntry *server = evt_db_find_server(first_id + k);
        if (server == nullptr) {
            VLOG(0, "%s, server queue not found\n", "evt_db_server_param_update");
            break;
        }
        evt_db_server_param_update(store, k, *server);
    }
    VLOG(2, "Initial %s server %d success\n", name, next_id);
}

} // namespace

bool mask_mark(uint32_t &mask, int n)
{
    // Shifting a 32-bit value by a negative amount or by 32 and more is undefined, so the range is
    // tested before the shift.
    if (n < 0 || n > 31)
        return false;
    mask |= uint32_t{1} << n;
    return true;
}

void mask_clear(uint32_t &mask, int n)
{
    if (n >= 0 && n <= 31)
        mask &= ~(uint32_t{1} << n);
}

bool mask_test(uint32_t mask, int n) { return n >= 0 && n <= 31 && (mask >> n & 1u) != 0; }

EventEntry *evt_db_find_event(int index)
{
    for (auto &event : g_tables.events)
        if (event->index == index)
            return event.get();
    return nullptr;
}

// The pointer leads into a vector of values, so adding or clearing actions of this event
// invalidates it, unlike the pointer from evt_db_find_event.
EventAction *evt_db_find_action(EventEntry &event, int number)
{
    for (auto &action : event.actions)
        if (action.number == number)
            return &action;
    return nullptr;
}

ServerEntry *evt_db_find_server(int id)
{
    for (auto &server : g_tables.servers)
        if (server->id == id)
            return server.get();
    return nullptr;
}

int server_param_index(const ServerParam &param)
{
    // The generic lambda needs a member called index in every alternative; a new server record
    // without one does not compile.
    return std::visit([](const auto &record) { return record.index; }, param);
}

void evt_db_reset() { g_tables = EventTables{}; }

int evt_db_init()
{
    evt_db_reset();
    ConfigStore store;
    if (!store.ok())
        return -1;
    g_tables.event_count = read_count(store, "Event.MaxCnt");
    g_tables.server_count = read_count(store, "EventServers.MaxCnt");
    g_tables.expiry_masks.assign(static_cast<std::size_t>(g_tables.event_count), 0);

    for (int n = 0; n < g_tables.event_count; ++n) {
        // The presence of the key decides, not its value, so an event that is configured but
        // disabled is loaded too. Event numbers may have gaps.
        if (!store.has(format("Event.E%d.Enabled", n)))
            continue;
        EventEntry *event = evt_db_event_param_add(n);
        if (event == nullptr)
            continue;
        // The update finds its event by index, so the entry must already be in the table.
        evt_db_event_param_update(store, n);
        action_db_event_action_init(store, *event);
    }
    // One counter runs through all types, which keeps the server ids unique across them.
    int next_id = 0;
    for (int type = 0; type < kServerTypeCount; ++type)
        if (type != kServerNone) // the fifth, empty name has no group of its own
            load_servers_of_type(store, type, next_id);
    return 0;
}

EventEntry *evt_db_event_param_add(int index)
{
    auto event = std::make_unique<EventEntry>();
    event->index = index;
    event->action_count = kActionsPerEvent;
    std::snprintf(event->trigger, sizeof event->trigger, "%s", "Other");
    g_tables.events.push_back(std::move(event));
    // The local pointer was moved from and is null now, so the address is taken from the table.
    return g_tables.events.back().get();
}

// Returns 1 on success and 0 when the event is missing, unlike the remove and all-action
// functions, which return 0 and -1.
int evt_db_event_param_update(const ConfigStore &store, int index)
{
    EventEntry *event = evt_db_find_event(index);
    if (event == nullptr) {
        VLOG(0, "%s, event queue not found\n", "evt_db_event_param_update");
        PLOG("Event queue not found");
        return 0;
    }
    // The group prefix comes from the store: with "E" and index 3 the keys read are
    // "Event.E3.Name" and "Event.E3.Input".
    const std::string group = format("Event.%s%d", store.text("Event.Prifix").c_str(), index);
    store.read(group + ".Name", event->name, sizeof event->name);
    char input[32];
    store.read(group + ".Input", input, sizeof input);
    std::snprintf(event->trigger, sizeof event->trigger, "%s", trigger_kind(input[0]));
    return 1;
}

int evt_db_event_param_remove(int index)
{
    auto &events = g_tables.events;
    auto it = std::find_if(events.begin(), events.end(), [&](const auto &event) { return event->index == index; });
    if (it == events.end()) {
        VLOG(0, "%s, can't get remove queue\n", "evt_db_event_param_remove");
        return -1;
    }
    // Frees the entry, so pointers to the event or its actions must not be used afterwards.
    events.erase(it);
    return 0;
}

int evt_db_event_all_action_update(const ConfigStore &store, int index)
{
    EventEntry *event = evt_db_find_event(index);
    if (event == nullptr) {
        VLOG(0, "%s, event queue not found\n", "evt_db_event_all_action_update");
        PLOG("Event queue not found");
        return -1;
    }
    // The old list goes before the reload, and pointers from evt_db_find_action die with it. The
    // clear itself leaves event->states as it was.
    event->actions.clear();
    action_db_event_action_init(store, *event);
    return 0;
}
