// The length of an AVI file as the system's AVI services report it: the first video
// stream's frame count divided by its rate rounded to whole frames per second.
#pragma once

#include <cstdint>
#include <span>
#include <string>

// From the file's leading bytes (the header list); 0 when unreadable or the rounded rate is 0.
int avi_length_seconds(std::span<const std::uint8_t> head);
int avi_file_length_seconds(const std::string &path);
