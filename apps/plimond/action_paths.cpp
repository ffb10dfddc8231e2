/*
 * Turns camera paths into real paths, accepts them only below permitted folders, and lists the
 * files found there. Resolving comes before comparing, so ".." and symbolic links are gone when
 * the prefixes are checked. An empty string or list stands for refusal or failure.
 */
#include "action_paths.h"

#include "camera_root.h"
#include "unique_fd.h"

#include <climits>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::string real_path(const std::string &path)
{
    char resolved[PATH_MAX];
    return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : std::string();
}

} // namespace

std::string collapse_slashes(std::string_view path)
{
    std::string out;
    for (char c : path)
        if (c != '/' || out.empty() || out.back() != '/')
            out += c;
    return out;
}

std::string resolve_inside(const char *path, std::initializer_list<const char *> places)
{
    if (path == nullptr || path[0] == '\0')
        return {};
    const std::string resolved = real_path(camera_path(path));
    if (resolved.empty())
        return {};
    for (const char *place : places) {
        const std::string base = real_path(camera_path(place));
        // The base must be followed by a slash and at least one more character: with base "/tmp",
        // "/tmp/a" passes while "/tmp" and "/tmpx/a" do not.
        if (!base.empty() && resolved.size() > base.size() + 1 && resolved.compare(0, base.size(), base) == 0 &&
            resolved[base.size()] == '/')
            return resolved;
    }
    return {};
}

std::vector<std::string> regular_files_of(const std::string &folder)
{
    std::vector<std::string> names;
    const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return names;
    // On success the stream owns fd, so closedir closes it.
    DIR *dir = fdopendir(fd);
    if (dir == nullptr) {
        close(fd);
        return names;
    }
    while (const dirent *entry = readdir(dir)) {
        struct stat info {};
        if (fstatat(fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
            names.emplace_back(entry->d_name);
    }
    closedir(dir);
    return names;
}
