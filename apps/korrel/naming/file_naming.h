// The names of the files korrel writes: the patterns of a job, the paths of one file
// made from them at the time of its first frame, and the tidy path and size of a
// finished file. Functions of their inputs only: the caller gathers the request's items,
// the storage's mount path and the file-name tokens.
//
// A formatted path must stay in its place (`allowed_base`: the mount path of the job's
// storage, or "/tmp" for an event outside any storage); a path that would leave it is
// refused.
#pragma once

#include "str_format.h"

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string>

enum class FileJob { Event, Action, Recording, Stream };

// The request's items that name files.
struct FileNamingItems {
    FileJob job;
    const char *file_format;     // "mp4", "jpg", ...
    const char *filename_format; // the file-name pattern without extension
    const char *folder;          // events: the folder ("" for /tmp/e<Eid>_m<Mid>)
    const char *folder_format;   // recordings: the folder pattern under the storage
    const char *path;            // actions: the folder under the storage
    const char *temp_folder;     // events and recordings: "" for none
    int eid;
    int mid;
    std::string storage_path;    // the mount path of the job's storage ("" for none)
};

// The patterns of a job's files (str_format patterns), cut as the job's records keep them.
struct FilePatterns {
    std::string path;        // at most 255 characters
    std::string folder;      // at most 127
    std::string temp_path;   // with use_temp, at most 255
    std::string temp_folder; // with use_temp, at most 127
    bool use_temp = false;
};

FilePatterns file_patterns(const FileNamingItems &items);

// One file's paths, formatted for the file that begins at `seconds`.
struct FileName {
    std::string path;        // at most 511 characters
    std::string folder;      // at most 127
    std::string temp_path;   // with use_temp, at most 511
    std::string temp_folder; // where a file that cannot be put in place goes: "<storage>/.temp"
    bool allowed = false;    // the paths stay in `allowed_base`
};

FileName file_name(const char *path_pattern, const char *folder_pattern, const char *temp_path_pattern, bool use_temp,
                   time_t seconds, StrFormatVars tokens, uint32_t counter, const std::string &storage_path,
                   const std::string &allowed_base);

// ".mp4", ".3gp", ".avi", ".jpg", ".h264", ".ts" or "" for the file format (any case).
const char *file_extension(const char *file_format);

// The path with every run of "/" collapsed into one.
std::string tidy_path(const char *path);

// Tidies a finished file's path and measures it: its size, its base name and its path
// relative to `mount_path` (only for a file under the mount path; otherwise the whole
// tidied path). 1 when there is no path, else 0.
int finished_file_info(const char *path, const char *mount_path, char *relative, std::size_t relative_size,
                       int64_t *size, char *base_name, std::size_t base_size);
