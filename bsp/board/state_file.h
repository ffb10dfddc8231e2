// The virtual devices show their state in a text file under the camera root.
#pragma once

#include <string>

namespace board {

// Replaces the file at camera path `camera_file` with `text` (written aside, then renamed,
// so a reader never sees half of it).
void write_state_file(const char *camera_file, const std::string &text);

} // namespace board
