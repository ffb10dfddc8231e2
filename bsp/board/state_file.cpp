/*
 * Swaps in a device's state text by rename; both devices call it under their own lock, which keeps
 * writers of one file apart.
 */
#include "state_file.h"

#include "camera_root.h"

#include <cstdio>

namespace board {

void write_state_file(const char *camera_file, const std::string &text)
{
    const std::string path = camera_path(camera_file);
    const std::string temporary = path + ".new";
    FILE *file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr)
        return;
    std::fwrite(text.data(), 1, text.size(), file);
    std::fclose(file);
    std::rename(temporary.c_str(), path.c_str());
}

} // namespace board
