// The names of the action kinds and event-server kinds, as the configuration and every
// result message spell them.
#pragma once

enum ActionType {
    kActionFtp = 0,
    kActionSmtp = 1,
    kActionHttp = 2,
    kActionHw = 3,
    kActionSd = 4,
    kActionUsb = 5,
    kActionCifs = 6,
    kActionMedia = 7,
    kActionOos = 8,
};
inline constexpr int kActionTypeCount = 9;

enum EventServerType {
    kServerFtp = 0,
    kServerSmtp = 1,
    kServerHttp = 2,
    kServerOos = 3,
    kServerNone = 4, // an empty name: loads nothing, matches only an empty Type item
};
inline constexpr int kServerTypeCount = 5;

// The name of an action type, or null outside 0..8.
const char *action_type_name(int type);
// The action type a configured ".Protocol" names, compared without regard to case
// ("Remote" is the object storage); -1 for any other text.
int action_type_from_protocol(const char *protocol);
// The name of a server type ("" for the fifth), or null outside 0..4.
const char *server_type_name(int type);
// The server type named exactly by `name` (the empty name is the fifth); -1 otherwise.
int server_type_from_name(const char *name);
