// Loading an event's configured actions ("Event.<p><n>.Actions.A0" to "A3"). Every action
// is read into a fresh record, so a key that is absent reads as empty, never as the value
// of the key read before it.
#include "event_db.h"

#include "camera_log.h"
#include "config_store.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

// Reads the keys of one action group.
struct ActionKeys {
    // Held by reference, so an ActionKeys must not outlive the store it reads. Keys are appended
    // to group unchanged and therefore begin with their own dot.
    const ConfigStore &store;
    std::string group;

    std::string text(const char *key) const { return store.text(group + key); }
    int number(const char *key) const { return store.number(group + key); }
    // ".Media": "none" is no medium.
    int medium() const
    {
        // Only the exact word "none" gives -1. Other text goes through atoi, so "2" gives 2, while
        // an absent key reads as empty and gives 0, which is a different answer from no medium.
        const std::string value = text(".Media");
        return value == "none" ? -1 : std::atoi(value.c_str());
    }
    // The parameter is a reference to a whole 128-byte array, so sizeof yields 128 here and not
    // the size of a pointer.
    void copy(const char *key, char (&out)[128]) const { store.read(group + key, out, sizeof out); }
};

void set_text(char (&out)[128], const char *value) { std::snprintf(out, sizeof out, "%s", value); }

ActionCommon read_common(const ActionKeys &keys, int number, int type)
{
    return ActionCommon{
        .number = number,
        .notify = keys.text(".Type") == "N" ? 1 : 0,
        .type = type,
        .order = keys.number(".Order"),
    };
}

// A recipient list: at most 5 entries of at most 63 characters are kept (more is logged).
void read_recipients(const ActionKeys &keys, const char *list, RecipientList &out)
{
    // With list "EmailTo" the keys become ".EmailTo.Count" and ".EmailTo.E0", ".EmailTo.E1" and so
    // on, each placed behind the action's group.
    const std::string prefix = std::string(".") + list;
    int count = keys.number((prefix + ".Count").c_str());
    if (count < 0)
        count = 0;
    if (count > kRecipientMax) {
        VLOG(kLogAlways, "%s%s.Count=%d: only %d recipients are kept\n", keys.group.c_str(), prefix.c_str(), count,
             kRecipientMax);
        count = kRecipientMax;
    }
    // count is within 0 to kRecipientMax from here on, which keeps the loop inside out.entries.
    out.count = count;
    for (int i = 0; i < count; ++i) {
        char key[32];
        std::snprintf(key, sizeof key, "%s.E%d", prefix.c_str(), i);
        const std::string value = keys.text(key);
        if (value.size() >= kRecipientLength)
            VLOG(kLogAlways, "%s%s is longer than %d characters, cut\n", keys.group.c_str(), key,
                 kRecipientLength - 1);
        // snprintf cuts an overlong value and still terminates it. An entry of "(null)" becomes an
        // empty string but keeps its slot, so count may include empty entries.
        std::snprintf(out.entries[i], sizeof out.entries[i], "%s", value == "(null)" ? "" : value.c_str());
    }
}

int read_unit(const std::string &unit)
{
    if (unit == "s")
        return kUnitSeconds;
    if (unit == "m")
        return kUnitMinutes;
    if (unit == "h")
        return kUnitHours;
    return kUnitUnknown;
}

// Builds the record whose type belongs to the action type. run_action() later takes it out with
// std::get by that same type, so a changed pairing here must be changed there too, or std::get
// throws.
ActionParam read_param(const ActionKeys &keys, int number, int type)
{
    const ActionCommon common = read_common(keys, number, type);
    switch (type) {
    case kActionFtp: {
        FtpActionParam p{.common = common};
        p.server = keys.number(".Server");
        p.medium = keys.medium();
        keys.copy(".Path", p.path);
        // The literal text "(null)" stands for an unset path and becomes the root folder. An
        // absent key is left as an empty path.
        if (std::strcmp(p.path, "(null)") == 0)
            set_text(p.path, "/");
        return p;
    }
    case kActionSmtp: {
        SmtpActionParam p{.common = common};
        read_recipients(keys, "EmailTo", p.to);
        read_recipients(keys, "CCTo", p.cc);
        read_recipients(keys, "BCCTo", p.bcc);
        p.medium = keys.medium();
        p.server = keys.number(".Server");
        return p;
    }
    case kActionHw: {
        HwActionParam p{.common = common};
        p.output = keys.number(".Output");
        const std::string duration = keys.text(".Duration");
        // "none" is a duration of 0. The number is kept in the configured unit;
        // action_duration_seconds() converts it when the output is switched.
        p.duration = duration == "none" ? 0 : std::atoi(duration.c_str());
        p.unit = read_unit(keys.text(".Unit"));
        return p;
    }
    case kActionMedia: {
        MediaActionParam p{.common = common};
        p.medium = keys.medium();
        p.storage[0] = keys.number(".Storage0");
        p.storage[1] = keys.number(".Storage1");
        keys.copy(".Path", p.path);
        return p;
    }
    case kActionOos: {
        OosActionParam p{.common = common};
        p.server = keys.number(".Server");
        p.medium = keys.medium();
        keys.copy(".Path", p.path);
        // Unlike the FTP path, "/" is replaced here as well as "(null)", since the path has to
        // name a bucket.
        if (std::strcmp(p.path, "(null)") == 0 || std::strcmp(p.path, "/") == 0)
            set_text(p.path, "defaultbucket");
        return p;
    }
    default: { // SD, USB, CIFS
        StorageActionParam p{.common = common};
        p.medium = keys.medium();
        p.storage = keys.number(".Storage");
        keys.copy(".Path", p.path);
        return p;
    }
    }
}

} // namespace

// Appends to event.actions without clearing it first. An action without a protocol is passed over,
// while an unsupported protocol ends the loading and keeps the actions already read.
void action_db_event_action_init(const ConfigStore &store, EventEntry &event)
{
    for (int number = 0; number < kActionsPerEvent; ++number) {
        char group[96];
        std::snprintf(group, sizeof group, "Event.%s%d.Actions.A%d", store.text("Event.Prifix").c_str(), event.index,
                      number);
        const ActionKeys keys{store, group};
        char protocol[128];
        if (!store.read(keys.group + ".Protocol", protocol, sizeof protocol))
            continue;
        const int type = action_type_from_protocol(protocol);
        if (type < 0) {
            VLOG(0, "%s, not support %s\n", "action_db_event_action_init", protocol);
            return;
        }
        if (type == kActionHttp) { // such actions have no record and are not kept
            VLOG(0, "%s, malloc memory fail\n", "action_db_event_action_add");
            continue;
        }
        // The number is stored because the position in the vector can differ from it: if only A0
        // and A2 are configured, A2 sits at index 1 but keeps number 2, which also selects its
        // entry in event.states.
        event.actions.push_back(EventAction{.number = number, .type = type, .param = read_param(keys, number, type)});
    }
}
