// libFuzzer target: one connection's bytes as korrel's request server reads them (the
// first byte picks the piece sizes, so frames and texts arrive split anywhere), then every
// item the request handlers read with the capacities they use, the bounds the values meet,
// and the same text as a line of the own line file. A value never runs past its buffer,
// a request never past 511 bytes, and a bounded number never leaves its range.
#include "mediad_config.h"
#include "message_items.h"
#include "request_intake.h"
#include "request_limits.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

constexpr const char *kKeys[] = {
    "Eid", "Mid", "Aid", "Rid", "Socket", "Media", "Path", "StorageCount", "Storage0", "Storage15", "StreamProfile",
    "PreEventTime", "PostEventTime", "EventName", "TriggerType", "TriggerTime", "Folder", "TempFolder", "FileFormat",
    "FilenameFormat", "FolderFormat", "StorageID", "MaxFileLength", "VideoStartTime", "UniqueID", "RecordingName",
    "Name", "fd", "StartStreamTime", "Update", "Add", "Remove", "A", "", "="};

void check_value(const char *out, std::size_t capacity)
{
    if (std::strlen(out) >= capacity)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size == 0)
        return 0;
    std::size_t piece = data[0] % 16 + 1;
    RequestIntake intake;
    for (std::size_t at = 1; at < size && !intake.complete();) {
        std::size_t n = std::min({piece, size - at, intake.wanted()});
        if (n == 0)
            break;
        intake.feed({data + at, n});
        at += n;
    }
    std::string text = intake.text();
    if (text.size() > kRequestMax || text.find('\0') != std::string::npos)
        __builtin_trap();

    char scratch[128];
    for (const char *key : kKeys) {
        for (std::size_t capacity : {std::size_t{2}, std::size_t{32}, std::size_t{64}, sizeof scratch}) {
            if (req_get_param(text.c_str(), key, scratch, capacity) == 0) {
                check_value(scratch, capacity);
                value_carries_head(scratch);
            } else if (scratch[0] != '\0') {
                __builtin_trap(); // a missing item leaves nothing behind
            }
            req_get_param_path(text.c_str(), key, scratch, capacity);
            check_value(scratch, capacity);
            req_get_param_str(text.c_str(), key, scratch, capacity, "/tmp/event.sck");
            check_value(scratch, capacity);
        }
        int n = req_get_param_int(text.c_str(), key, scratch, sizeof scratch, -1);
        req_get_param_uint(text.c_str(), key, 0);
        int pre = event_seconds_bounded(key, n, kPreEventMaxSeconds);
        if (pre < 0 || pre > kPreEventMaxSeconds)
            __builtin_trap();
    }
    path_has_parent_step(text.c_str());

    SessionLine line{};
    session_line_parse(text.c_str(), line);
    return 0;
}
