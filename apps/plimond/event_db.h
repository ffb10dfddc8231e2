// The event table (events with their configured actions) and the event-server table,
// loaded from "/etc/device.conf" and changed at run time by table-change messages.
#pragma once

#include "action_types.h"

#include <cstdint>
#include <memory>
#include <variant>
#include <vector>

class ConfigStore;

inline constexpr int kActionsPerEvent = 4;
inline constexpr int kRecipientMax = 5;
inline constexpr int kRecipientLength = 64;

enum ActionState { kActionIdle = 0, kActionWaiting = 1, kActionSuccess = 2, kActionFail = 3 };
enum ActionUnit { kUnitUnknown = -1, kUnitSeconds = 0, kUnitMinutes = 1, kUnitHours = 2 };

// The four fields every action record begins with.
struct ActionCommon {
    int number = 0; // the action number (Aid)
    int notify = 0; // 1: a notification without files (".Type" is "N")
    int type = 0;   // ActionType
    int order = 0;  // stored, not used
};

struct FtpActionParam {
    ActionCommon common{};
    int server = 0;
    int medium = 0;
    char path[128] = {};
    char file_path[128] = {};
};

struct RecipientList {
    int count = 0;
    char entries[kRecipientMax][kRecipientLength] = {};
};

struct SmtpActionParam {
    ActionCommon common{};
    RecipientList to{}, cc{}, bcc{};
    int medium = 0;
    int server = 0;
    char file_path[128] = {};
};

struct HwActionParam {
    ActionCommon common{};
    int output = 0;
    int duration = 0;
    int unit = 0; // ActionUnit
};

struct StorageActionParam { // SD, USB and CIFS
    ActionCommon common{};
    int medium = 0;
    int storage = 0;
    char path[128] = {};
};

struct MediaActionParam {
    ActionCommon common{};
    int medium = 0;
    int storage[2] = {};
    char path[128] = {};
};

struct OosActionParam {
    ActionCommon common{};
    int server = 0;
    int medium = 0;
    char path[128] = {};
};

using ActionParam = std::variant<FtpActionParam, SmtpActionParam, HwActionParam, StorageActionParam,
                                 MediaActionParam, OosActionParam>;

struct EventAction {
    int number = 0;
    int type = 0;
    ActionParam param;
};

struct EventEntry {
    char name[128] = {};
    int index = 0;
    int action_count = 0;
    char trigger[32] = {};
    std::vector<EventAction> actions;
    int states[kActionsPerEvent] = {}; // ActionState per action number
};

struct FtpServerParam {
    int enabled = 0;
    char name[128] = {};
    int index = 0;
    char address[128] = {};
    char login[128] = {};
    char password[128] = {};
    int port = 0;
    int passive = 0;
};

struct SmtpServerParam {
    int enabled = 0;
    char name[128] = {};
    int index = 0;
    char from_email[128] = {};
    char mail_server1[128] = {};
    char mail_server2[128] = {};
    char user_name[128] = {};
    char password[128] = {};
    int port = 0;
    int security = 0; // 1 SSL, 2 TLS, 0 none
};

struct HttpServerParam {
    char name[128] = {};
    int index = 0;
    char address[128] = {};
    char login[128] = {};
    char password[128] = {};
    char proxy[128] = {};
    int proxy_port = 0;
    char proxy_login[128] = {};
    char proxy_password[128] = {};
};

struct OosServerParam {
    int enabled = 0;
    int index = 0;
    char name[128] = {};
    char user_name[128] = {};
    char password[128] = {};
    char address[128] = {};
    int port = 0;
};

using ServerParam = std::variant<FtpServerParam, SmtpServerParam, HttpServerParam, OosServerParam>;

struct ServerEntry {
    int id; // unique across all types = 0; the actions' ".Server" names the per-type index
    int type = 0;
    ServerParam param;
};

// Marks of pending changes: bit n is index n; only 0..31 can be marked.
struct ChangeMasks {
    uint32_t update = 0;
    uint32_t remove = 0;
};

struct EventTables {
    int event_count = 0;  // "Event.MaxCnt": events 0..count-1 are scanned
    int server_count = 0; // "EventServers.MaxCnt": server ids 0..count-1 are scanned
    std::vector<std::unique_ptr<EventEntry>> events;   // load order
    std::vector<std::unique_ptr<ServerEntry>> servers; // load order
    ChangeMasks event_marks;
    ChangeMasks server_marks[kServerNone]; // per server type FTP, SMTP, HTTP, OOS
    std::vector<uint32_t> expiry_masks;    // one per event, for the action time-outs
};

extern EventTables g_tables;

// Mask helpers: marking an index outside 0..31 is refused (false, logged by the caller).
bool mask_mark(uint32_t &mask, int n);
void mask_clear(uint32_t &mask, int n);
bool mask_test(uint32_t mask, int n);

// Start-up load of both tables; -1 when the store cannot be opened (tables stay empty).
int evt_db_init();
// Frees both tables and their marks.
void evt_db_reset();

EventEntry *evt_db_find_event(int index);
EventAction *evt_db_find_action(EventEntry &event, int number);
ServerEntry *evt_db_find_server(int id);
// The per-type index of a server record.
int server_param_index(const ServerParam &param);

// Events.
EventEntry *evt_db_event_param_add(int index);
int evt_db_event_param_update(const ConfigStore &store, int index);
void action_db_event_action_init(const ConfigStore &store, EventEntry &event);
int evt_db_event_param_remove(int index);
int evt_db_event_all_action_update(const ConfigStore &store, int index);

// Servers.
void evt_db_server_param_update(const ConfigStore &store, int index, ServerEntry &server);
int evt_db_server_param_add_dynac(int id, int type, int index);
int action_get_nullserver_index();
int evt_db_server_remove(int id);
void evt_db_server_apply_changes(int type);

// Messages and signal work of the tables.
void action_handle_req_evt_param(const char *message);
void action_handle_req_server_param(const char *message);
void action_dump_state();
