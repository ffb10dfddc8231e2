// Reader of the key=value items of a service message ("MEDIA: EVENT_OP Eid=3,Mid=1,...").
//
// An item counts where its key stands at the very start of the text or right after a
// comma or a blank, so "Folder" is not found inside "TempFolder". A value runs to the next
// comma, CR, LF or the end of the text. Keys are matched with their case.
#pragma once

#include <cstddef>

// 0 when the item was found (out holds its value, cut to capacity - 1, possibly empty);
// -1 when it was not (out is then empty), or when text or out is missing or capacity < 2.
int req_get_param(const char *text, const char *key, char *out, std::size_t capacity);

// The value read with atoi when found (an empty value gives 0), else `fallback`.
int req_get_param_int(const char *text, const char *key, char *scratch, std::size_t capacity, int fallback);

// The value read as an unsigned decimal when found and a number, else `fallback`.
unsigned req_get_param_uint(const char *text, const char *key, unsigned fallback);

// The value when found, else a copy of `fallback` (cut to capacity - 1). Always 0.
int req_get_param_str(const char *text, const char *key, char *out, std::size_t capacity, const char *fallback);

// As req_get_param, for an item that becomes part of a file path: a value holding a ".."
// component is refused as if the item were missing.
int req_get_param_path(const char *text, const char *key, char *out, std::size_t capacity);

// True when a path or path pattern has a ".." component ("..", "../x", "a/../b", "a/..").
bool path_has_parent_step(const char *path);
