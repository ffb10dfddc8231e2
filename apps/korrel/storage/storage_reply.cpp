/*
 * Turns the text answers of the storage daemon into plain values, without keeping any state. A
 * list answer is cut at its plus signs into type and id pairs, and a status answer is read item by
 * item, with a default for what is absent. Words are compared without regard to case, and a word
 * that is not known falls back to a neutral value instead of failing the whole answer.
 */
#include "storage_reply.h"

#include "message_items.h"

#include <cstdio>
#include <cstring>
#include <string_view>
#include <strings.h>

namespace {

// A missing item counts as false, just like a different word: for "Exist", both "no" and no item
// at all give 0.
bool item_is(const char *reply, const char *key, const char *word)
{
    char value[64];
    return req_get_param(reply, key, value, sizeof value) == 0 && strcasecmp(value, word) == 0;
}

int cause_of(const char *reply)
{
    char value[64];
    // The default word matches none of the comparisons below, so a missing cause ends as 0, as
    // does an unknown one.
    req_get_param_str(reply, "Cause", value, sizeof value, "Normal");
    if (strcasecmp(value, "disconnect") == 0)
        return 1;
    if (strcasecmp(value, "umount") == 0)
        return 2;
    if (strcasecmp(value, "mountfail") == 0)
        return 3;
    return 0;
}

} // namespace

int storage_kind_of(const char *type_word)
{
    static const struct {
        const char *word;
        int kind;
    } kinds[] = {
        {"USB", kStorageUsb}, {"SD", kStorageSd},       {"CIFS", kStorageCifs}, {"iSCSI", kStorageIscsi},
        {"NFS", kStorageNfs}, {"Cumo", kStorageCumo}, {"OOS", kStorageOos},
    };
    for (const auto &k : kinds) {
        // A null word skips the comparison and ends as unknown.
        if (type_word && strcasecmp(type_word, k.word) == 0)
            return k.kind;
    }
    return kStorageUnknown;
}

bool storage_kind_is_local(int kind) { return kind == kStorageUsb || kind == kStorageSd; }

std::optional<std::vector<StorageListEntry>> storage_list_parse(const char *reply)
{
    const char *list = reply ? std::strstr(reply, "List=") : nullptr;
    if (!list)
        return std::nullopt;
    list += std::strlen("List=");
    std::vector<StorageListEntry> entries;
    // The list ends at the first comma or line break, so items after it are not read as entries.
    // With nothing after "List=" the result is an empty vector, which callers can tell from
    // nullopt.
    std::string_view rest(list, std::strcspn(list, ",\r\n"));
    while (!rest.empty()) {
        // For "SD 1+USB 2" the first '+' is at 4, giving "SD 1" and leaving "USB 2". The second
        // search finds none, so the entry is the whole rest and the loop ends.
        std::size_t plus = rest.find('+');
        std::string entry(rest.substr(0, plus));
        char type[64];
        int id = 0;
        // Both parts are required: "SD" alone yields one conversion and is skipped, while later
        // entries are still read. The width 63 leaves room for the terminator in `type`.
        if (std::sscanf(entry.c_str(), "%63s %d", type, &id) == 2)
            entries.push_back({type, id});
        if (plus == std::string_view::npos)
            break;
        rest.remove_prefix(plus + 1);
    }
    return entries;
}

StorageStatus storage_status_parse(const char *reply)
{
    StorageStatus s;
    char text[256];
    s.exist = item_is(reply, "Exist", "yes");
    s.cause = cause_of(reply);
    s.storage_type = req_get_param_uint(reply, "StorageType", 255);
    s.full = item_is(reply, "Full", "yes");
    req_get_param_str(reply, "Mount", text, sizeof text, "/tmp");
    // Copied now, because the same buffer takes the directory next.
    s.mount_path = text;
    req_get_param_str(reply, "Directory", text, 128, "/");
    s.directory = text;
    s.overwrite = item_is(reply, "Action", "delete");
    // The factor applies to the default too: RemainSize=2 gives 2048, and no item gives 51200. The
    // total, used and free sizes are taken unscaled.
    s.remain_size = req_get_param_uint(reply, "RemainSize", 50) * 1024;
    s.total_size = req_get_param_uint(reply, "TotalSize", 0);
    s.used_size = req_get_param_uint(reply, "UsedSize", 0);
    s.free_size = req_get_param_uint(reply, "FreeSize", 0);
    s.clean_size = req_get_param_uint(reply, "CleanSize", 100) * 1024;
    return s;
}
