// live555's RTSP clients as test peers: built once by the test set-up (build_live555.sh,
// the "live555" fixture) under the build tree.
#pragma once

#include "program_paths.h"
#include "test_support.h"

#include <string>
#include <unistd.h>

namespace interop {

// The client program's path, or "" with `why` telling why it is not there.
inline std::string live555_program(const std::string &name, std::string *why)
{
    std::string path = std::string(LIVE555_DIR) + "/live555/testProgs/" + name;
    if (access(path.c_str(), X_OK) == 0)
        return path;
    std::string reason = testing_support::read_file(std::string(LIVE555_DIR) + "/unavailable");
    *why = reason.empty() ? "live555 clients not built (run the live555 set-up test)" : reason;
    return "";
}

} // namespace interop
