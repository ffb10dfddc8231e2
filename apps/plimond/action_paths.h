// Paths that arrive in requests (FilePath, MountPath): camera paths that must stay inside
// the camera's own folders before any file under them is read, listed or written.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// The path with every run of '/' collapsed into one.
std::string collapse_slashes(std::string_view path);

// The real path of the camera path `path` when it resolves (realpath) strictly inside one
// of the camera folders `places` ("/tmp", "/mnt"); "" otherwise.
std::string resolve_inside(const char *path, std::initializer_list<const char *> places);

// The regular files (no folders, no symbolic links) of the folder at real path `folder`,
// in directory order. Empty when it cannot be opened.
std::vector<std::string> regular_files_of(const std::string &folder);
