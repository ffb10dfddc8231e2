// The event-server entries: their loaders, ids and the pending changes of each type.
#include "event_db.h"

#include "camera_log.h"
#include "config_store.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <strings.h>

namespace {

// Reads the keys of one server group ("EventServers.FTP.<prefix><n>").
struct ServerKeys {
    // A reference, so the keys must not be used after the store they were made from is gone.
    const ConfigStore &store;
    std::string group;

    // Takes a reference to an array of exactly 128 characters, so a field of another size does not
    // compile and sizeof gives the real capacity.
    void copy(const char *key, char (&out)[128]) const { store.read(group + key, out, sizeof out); }
    std::string text(const char *key) const { return store.text(group + key); }
    int number(const char *key) const { return store.number(group + key); }
    int enabled() const { return strcasecmp(text(".Enabled").c_str(), "yes") == 0 ? 1 : 0; }
};

// The name in front of the number comes from the store itself. With type name "FTP", a stored
// prefix "F" and index 2 the group is "EventServers.FTP.F2", to which the loaders add keys such as
// ".Address".
ServerKeys keys_of(const ConfigStore &store, const char *type_name, int index)
{
    char group[96];
    const std::string prefix = store.text(std::string("EventServers.") + type_name + ".Prifix");
    std::snprintf(group, sizeof group, "EventServers.%s.%s%d", type_name, prefix.c_str(), index);
    return ServerKeys{store, group};
}

// Fields other than the index get their default values. Any type number beyond the first three
// yields an OOS record, so callers check the range beforehand.
ServerParam empty_record(int type, int index)
{
    switch (type) {
    case kServerFtp: return FtpServerParam{.index = index};
    case kServerSmtp: return SmtpServerParam{.index = index};
    case kServerHttp: return HttpServerParam{.index = index};
    default: return OosServerParam{.index = index};
    }
}

// Each loader fills a fresh record, so a key that is gone from the store reads as empty.
void load(const ServerKeys &keys, FtpServerParam &p)
{
    p.enabled = keys.enabled();
    keys.copy(".Address", p.address);
    keys.copy(".Login", p.login);
    keys.copy(".Password", p.password);
    p.port = keys.number(".Port");
    // Compared exactly, unlike .Enabled, which takes "yes" in any case.
    p.passive = keys.text(".Passive") == "yes" ? 1 : 0;
    VLOG(0, "ftp enable %d\n", p.enabled);
}

void load(const ServerKeys &keys, SmtpServerParam &p)
{
    p.enabled = keys.enabled();
    keys.copy(".FromEmail", p.from_email);
    keys.copy(".MailServer1", p.mail_server1);
    keys.copy(".MailServer2", p.mail_server2);
    keys.copy(".UserName", p.user_name);
    keys.copy(".Password", p.password);
    p.port = keys.number(".Port");
    const std::string security = keys.text(".Security");
    // "SSL" gives 1 and "TLS" gives 2; any other text, a missing value included, gives 0.
    p.security = security == "SSL" ? 1 : security == "TLS" ? 2 : 0;
    VLOG(0, "smtp enable %d\n", p.enabled);
}

void load(const ServerKeys &keys, HttpServerParam &p)
{
    keys.copy(".Address", p.address);
    keys.copy(".Login", p.login);
    keys.copy(".Password", p.password);
    keys.copy(".Proxy", p.proxy);
    p.proxy_port = keys.number(".ProxyPort");
    keys.copy(".ProxyLogin", p.proxy_login);
    keys.copy(".ProxyPassword", p.proxy_password);
}

void load(const ServerKeys &keys, OosServerParam &p)
{
    p.enabled = keys.enabled();
    keys.copy(".Username", p.user_name);
    keys.copy(".Password", p.password);
    keys.copy(".Address", p.address);
    p.port = keys.number(".Port");
    VLOG(0, "OOS enable %d\n", p.enabled);
}

// Indexed by server type, then 0 for remove and 1 for update, so the rows must stay in the order
// of the type numbers.
const char *kApplyTexts[kServerNone][2] = {
    {"ftp server parameter remove (0x%x) !!\n", "ftp server parameter update (0x%x) !!\n"},
    {"SMTP server parameter remove (0x%x) !!\n", "SMTP server parameter update (0x%x) !!\n"},
    {"HTTP server parameter remove (0x%x) !!\n", "HTTP server parameter update (0x%x) !!\n"},
    {"OOS server parameter remove (0x%x) !!\n", "OOS server parameter update (0x%x) !!\n"},
};

// The pattern must hold exactly one %x, which takes the index: index 10 is logged as 0xa.
void log_apply(const char *pattern, int index)
{
    char line[96];
    std::snprintf(line, sizeof line, pattern, index);
    VLOG(0, "%s", line);
}

} // namespace

void evt_db_server_param_update(const ConfigStore &store, int index, ServerEntry &server)
{
    const ServerKeys keys = keys_of(store, server_type_name(server.type), index);
    char name[128];
    // The name is read into a local before anything is replaced. If that fails, the entry keeps
    // its old record.
    if (!store.read(keys.group + ".Name", name, sizeof name))
        return;
    // Assigning a fresh record also sets which alternative the variant holds, and std::visit then
    // picks the load() overload that fits it.
    server.param = empty_record(server.type, index);
    std::visit(
        [&](auto &record) {
            std::snprintf(record.name, sizeof record.name, "%s", name);
            load(keys, record);
        },
        server.param);
}

int evt_db_server_param_add_dynac(int id, int type, int index)
{
    if (type < 0 || type >= kServerNone)
        return -1;
    // The new record holds nothing but its index until evt_db_server_param_update fills it.
    // Neither a duplicate id nor server_count is dealt with here, though the loops in this module
    // look at ids below server_count alone. The entry has its own allocation, so its address stays
    // the same when the table grows.
    g_tables.servers.push_back(std::make_unique<ServerEntry>(ServerEntry{id, type, empty_record(type, index)}));
    VLOG(0, "%s,add server[%d],type=%s,0x%" PRIxPTR "\n", "evt_db_server_param_add_dynac", id,
         server_type_name(type), reinterpret_cast<uintptr_t>(g_tables.servers.back().get()));
    return 0;
}

int action_get_nullserver_index()
{
    if (g_tables.servers.empty())
        return 0;
    // Returns the lowest unused id. With server_count 4 and ids 0, 1 and 3 taken the result is 2;
    // with 0 to 3 all taken it is 4, the first id past the present range.
    for (int id = 0; id < g_tables.server_count; ++id)
        if (evt_db_find_server(id) == nullptr)
            return id;
    VLOG(0, "%s, server index full\n", "action_get_nullserver_index");
    return g_tables.server_count;
}

int evt_db_server_remove(int id)
{
    auto &servers = g_tables.servers;
    auto it = std::find_if(servers.begin(), servers.end(), [&](const auto &server) { return server->id == id; });
    if (it == servers.end()) {
        VLOG(0, "%s, can't get remove queue\n", "evt_db_server_remove");
        return -1;
    }
    // Erasing destroys the entry, so pointers to it must not be used after this call.
    servers.erase(it);
    return 0;
}

void evt_db_server_apply_changes(int type)
{
    if (type < 0 || type >= kServerNone)
        return;
    // A reference, so clearing a bit below clears it in the shared table.
    ChangeMasks &marks = g_tables.server_marks[type];
    if (marks.remove == 0 && marks.update == 0)
        return;
    ConfigStore store;
    // The marks are still set on this return, so the changes stay pending for a later call.
    if (!store.ok())
        return;
    // Removals come first: an index marked for both loses its entry here, and the update pass no
    // longer finds it. The loop goes over ids and not iterators, so erasing an entry does not
    // disturb it.
    for (int id = 0; id < g_tables.server_count; ++id) {
        const ServerEntry *server = evt_db_find_server(id);
        if (server == nullptr || server->type != type)
            continue;
        // Copied out before the removal, because the mark is cleared after the entry has been
        // destroyed.
        const int index = server_param_index(server->param);
        if (!mask_test(marks.remove, index))
            continue;
        log_apply(kApplyTexts[type][0], index);
        evt_db_server_remove(id);
        mask_clear(marks.remove, index);
    }
    // The entries are looked up afresh, and the one store opened above serves all the updates of
    // this call.
    for (int id = 0; id < g_tables.server_count; ++id) {
        ServerEntry *server = evt_db_find_server(id);
        if (server == nullptr || server->type != type)
            continue;
        const int index = server_param_index(server->param);
        if (!mask_test(marks.update, index))
            continue;
        log_apply(kApplyTexts[type][1], index);
        evt_db_server_param_update(store, index, *server);
        mask_clear(marks.update, index);
    }
}
