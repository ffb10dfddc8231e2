/*
 * Maps action and server type numbers to their configured names and back. Each table is indexed by
 * the enum value, so its order must match the enum.
 */
#include "action_types.h"

#include <cstring>
#include <strings.h>

namespace {

constexpr const char *kActionNames[kActionTypeCount] = {"FTP", "SMTP", "HTTP", "HW", "SD", "USB", "CIFS", "Media", "OOS"};
constexpr const char *kServerNames[kServerTypeCount] = {"FTP", "SMTP", "HTTP", "OOS", ""};

} // namespace

const char *action_type_name(int type)
{
    // A negative type becomes a huge unsigned number, so this one comparison rejects both ends of
    // the range.
    return static_cast<unsigned>(type) < kActionTypeCount ? kActionNames[type] : nullptr;
}

int action_type_from_protocol(const char *protocol)
{
    if (protocol == nullptr)
        return -1;
    // The table spells this type "OOS", so the alias needs its own test.
    if (strcasecmp(protocol, "Remote") == 0)
        return kActionOos;
    for (int type = 0; type < kActionTypeCount; ++type)
        if (strcasecmp(protocol, kActionNames[type]) == 0)
            return type;
    return -1;
}

const char *server_type_name(int type)
{
    return static_cast<unsigned>(type) < kServerTypeCount ? kServerNames[type] : nullptr;
}

int server_type_from_name(const char *name)
{
    if (name == nullptr)
        return -1;
    for (int type = 0; type < kServerTypeCount; ++type)
        if (std::strcmp(name, kServerNames[type]) == 0)
            return type;
    return -1;
}
