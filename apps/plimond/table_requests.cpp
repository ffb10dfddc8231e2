// "ACTION: EVT_PARAM" and "ACTION: SERVER_PARAM": changes of the event and server tables
// sent by the camera's configuration side.
#include "event_db.h"

#include "action_log.h"
#include "action_message.h"
#include "camera_log.h"
#include "config_store.h"

#include <cstdio>
#include <cstdlib>

namespace {

enum class Change { None, Update, Add, Remove };

// The first present of the items Update, Add, Remove and its number.
Change read_change(const char *message, int &n)
{
    static constexpr struct {
        const char *key;
        Change change;
    } kItems[] = {{"Update", Change::Update}, {"Add", Change::Add}, {"Remove", Change::Remove}};
    for (const auto &item : kItems) {
        char value[16];
        if (action_req_get_param(message, item.key, value, sizeof value) != 0)
            continue;
        if (value[0] == '\0')
            return Change::None;
        n = static_cast<int>(std::strtol(value, nullptr, 10));
        return item.change;
    }
    return Change::None;
}

// Marks index n, or logs why it cannot be marked.
bool mark(uint32_t &mask, int n, const char *what)
{
    if (mask_mark(mask, n))
        return true;
    VLOG(kLogAlways, "%s index %d cannot be marked (0 to 31), change ignored\n", what, n);
    return false;
}

// Applies the marked event removals, then the marked updates, from a fresh read.
void apply_event_marks()
{
    ConfigStore store;
    ChangeMasks &marks = g_tables.event_marks;
    for (int i = 0; i < g_tables.event_count; ++i) {
        if (!mask_test(marks.remove, i))
            continue;
        VLOG(0, "event parameter remove (0x%x) !!\n", i);
        evt_db_event_param_remove(i);
        mask_clear(marks.remove, i);
    }
    for (int i = 0; i < g_tables.event_count; ++i) {
        if (!mask_test(marks.update, i))
            continue;
        VLOG(0, "event parameter update (0x%x) !!\n", i);
        evt_db_event_param_update(store, i);
        evt_db_event_all_action_update(store, i);
        mask_clear(marks.update, i);
    }
}

// True when the event is added (or its pending removal turned into an update).
bool add_event(int n)
{
    ChangeMasks &marks = g_tables.event_marks;
    if (mask_test(marks.remove, n)) { // Remove then Add: the entry stays and is read again
        mask_clear(marks.remove, n);
        mask_mark(marks.update, n);
        return true;
    }
    // An entry no scan reaches could never be used, changed or removed.
    if (n < 0 || n >= g_tables.event_count) {
        VLOG(kLogAlways, "event index %d is outside Event.MaxCnt (%d), not added\n", n, g_tables.event_count);
        return false;
    }
    VLOG(0, "event parameter add (0x%x) !!\n", n);
    ConfigStore store;
    if (EventEntry *event = evt_db_event_param_add(n)) {
        evt_db_event_param_update(store, n);
        action_db_event_action_init(store, *event);
    }
    return true;
}

// The log texts of one server type's changes.
struct ServerChangeTexts {
    const char *label;         // type name in the persistent lines
    const char *modify;        // on standard output; null: none
    const char *add;           // "event ... server add (0x%x) !!\n"
    const char *add_list;      // null: none
    const char *remove;        // null: none
    bool prints_null_index;    // "server null index=%d\n"
};

constexpr ServerChangeTexts kServerTexts[kServerNone] = {
    {"FTP", "Modify FTP Server index %d\n", "event FTP server add (0x%x) !!\n", "Add FTP server index %d to event server list\n",
     "Remove event FTP server index %d from event server list\n", true},
    {"SMTP", "Modify SMTP server index %d\n", "event SMTP server add (0x%x) !!\n",
     "Add SMTP server index %d to event server list\n", "Remove event SMTP server index %d from event server list\n", false},
    {"HTTP", nullptr, "event HTTP server add (0x%x) !!\n", nullptr, nullptr, false},
    {"OOS", "Modify OOS Server index %d\n", "event OOS server add (0x%x) !!\n", "Add OOS server index %d to event server list\n",
     "Remove event OOS server index %d from event server list\n", true},
};

void log_text(const char *pattern, int n)
{
    if (pattern == nullptr)
        return;
    char line[128];
    std::snprintf(line, sizeof line, pattern, n);
    VLOG(0, "%s", line);
}

bool add_server(int type, int n)
{
    ChangeMasks &marks = g_tables.server_marks[type];
    if (mask_test(marks.remove, n)) { // Remove then Add: an update of the same server
        mask_clear(marks.remove, n);
        mask_mark(marks.update, n);
        return true;
    }
    if (!mark(marks.update, n, kServerTexts[type].label))
        return false;
    log_text(kServerTexts[type].add, n);
    log_text(kServerTexts[type].add_list, n);
    const int id = action_get_nullserver_index();
    if (kServerTexts[type].prints_null_index)
        std::printf("server null index=%d\n", id);
    if (evt_db_server_param_add_dynac(id, type, n) != 0) {
        mask_clear(marks.update, n);
        return false;
    }
    return true;
}

} // namespace

void action_handle_req_evt_param(const char *message)
{
    int n = -1;
    ChangeMasks &marks = g_tables.event_marks;
    switch (read_change(message, n)) {
    case Change::Update:
        if (mark(marks.update, n, "event"))
            PLOG("Modify event index %d\n", n);
        break;
    case Change::Add:
        if (add_event(n))
            PLOG("Add event index %d to event list\n", n);
        break;
    case Change::Remove:
        if (mark(marks.remove, n, "event")) {
            mask_clear(marks.update, n);
            PLOG("Remove event index %d from event list\n", n);
        }
        break;
    case Change::None:
        break;
    }
    apply_event_marks();
}

void action_handle_req_server_param(const char *message)
{
    char type_name[16];
    if (action_req_get_param(message, "Type", type_name, sizeof type_name) != 0)
        type_name[0] = '\0';
    const int type = server_type_from_name(type_name);
    if (type < 0) {
        VLOG(0, "%s, not support %s\n", "action_handle_req_server_param", type_name);
        return;
    }
    if (type == kServerNone)
        return;
    const ServerChangeTexts &texts = kServerTexts[type];
    ChangeMasks &marks = g_tables.server_marks[type];
    int n = -1;
    switch (read_change(message, n)) {
    case Change::Update:
        if (mark(marks.update, n, texts.label)) {
            log_text(texts.modify, n);
            PLOG("Modify %s server index %d\n", texts.label, n);
        }
        break;
    case Change::Add:
        if (add_server(type, n))
            PLOG("Add %s server index %d to event server list\n", texts.label, n);
        break;
    case Change::Remove:
        if (mark(marks.remove, n, texts.label)) {
            mask_clear(marks.update, n);
            log_text(texts.remove, n);
            PLOG("Remove event %s server index %d from event server list\n", texts.label, n);
        }
        break;
    case Change::None:
        break;
    }
    if (type == kServerHttp) // HTTP servers change at once; the others before their next action
        evt_db_server_apply_changes(type);
}
