// Tag items: the "<name>value</name>" texts of the video commands, stream-profile files
// and profile updates.
#pragma once

#include <cstddef>

// Copies the text between "<name>" and "</name>" (or, only when "<name>" does not occur
// at all, between "[name]" and "[/name]") into dest, cut to dest_size - 1 bytes and
// NUL-terminated. 0 found, -1 not found (dest untouched).
int get_tag_value(const char *text, const char *name, char *dest, std::size_t dest_size);

// Case-insensitive opening tag "<name" followed by a blank or '>' (attributes allowed),
// value up to the first "</name>" (case-insensitive) of the text lying after the value's
// start. Returns a malloc'ed copy (free() it), or nullptr when absent or empty.
char *dup_tag_value(const char *text, const char *name);
