/*
 * Builds the text of helper-script jobs, writes it to private files and tracks those files until
 * they are removed. JobText only records whether its values were acceptable, so the caller must
 * ask valid() before writing. action_create_server_filename() proposes a name, action_job_create()
 * returns the name really used, and that one must go to action_job_remember() for
 * action_job_discard() to find it. Server tests bypass this tracking and reuse a fixed path.
 */
#include "action_jobs.h"

#include "camera_log.h"
#include "camera_root.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

constexpr std::size_t kTestJobSize = 512;

// Job names by event and action number. They are camera paths, so camera_path() must be applied
// before a file is touched. One action can have several jobs outstanding.
std::map<std::pair<int, int>, std::vector<std::string>> g_jobs;

// Takes an unsigned char because bytes of 0x80 and above, as in UTF-8 text, could be negative as
// plain char and would then pass for control characters.
bool is_control(unsigned char c) { return c < 0x20 || c == 0x7f; }

// write() may take only part of the data, so the loop goes on from where it stopped. An
// interrupted call is repeated; an error or a write of 0 bytes gives up.
bool write_all(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = write(fd, data, size);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// Creates `path` for this user only; -1 when it exists (also as a link) or fails.
int create_exclusive(const std::string &path)
{
    return open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
}

} // namespace

// With the default set, a"b$ becomes a\"b\$ and other characters pass unchanged.
std::string job_escape(std::string_view value, std::string_view special)
{
    std::string out;
    for (char c : value) {
        if (special.find(c) != std::string_view::npos)
            out += '\\';
        out += c;
    }
    return out;
}

// A bad value is still appended by the caller; only the flag drops, and nothing sets it back.
void JobText::check(std::string_view value)
{
    for (char c : value)
        if (is_control(static_cast<unsigned char>(c)))
            valid_ = false;
}

JobText &JobText::quoted(const char *key, std::string_view value)
{
    check(value);
    text_ += key;
    text_ += "=\"" + job_escape(value) + "\"\n";
    return *this;
}

JobText &JobText::plain(const char *key, std::string_view value)
{
    check(value);
    text_ += key;
    text_ += '=';
    text_ += value;
    text_ += '\n';
    return *this;
}

JobText &JobText::raw(std::string_view text)
{
    text_ += text;
    return *this;
}

JobText &JobText::entry(std::string_view value, char separator, bool escape)
{
    check(value);
    text_ += escape ? job_escape(value) : std::string(value);
    text_ += separator;
    return *this;
}

std::string action_create_server_filename(int aid, int server_type, std::time_t now)
{
    // For aid 3 and server type 0 at 03:04:05 on 2 January 2024 local time, the name is
    // "/tmp/a3_20240102030405_ftp.txt".
    const char *suffix = server_type == 0 ? "_ftp.txt" : server_type == 1 ? "_smtp.txt" : "_other.txt";
    VLOG(2, "suffix = %s\n", suffix);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d%H%M%S", &local);
    char name[128];
    std::snprintf(name, sizeof name, "/tmp/a%d_%s%s", aid, stamp, suffix);
    VLOG(0, "%s,filename=%s\n", "action_create_server_filename", name);
    return name;
}

std::string action_job_create(const std::string &name, const std::string &text)
{
    // The last underscore is the one that opens the suffix, so the number goes between stamp and
    // suffix: "/tmp/a3_20240102030405_1_ftp.txt". The plain name is tried first, then numbers 1 to
    // 99.
    const std::size_t suffix_at = name.rfind('_');
    for (int n = 0; n < 100; ++n) {
        std::string candidate = name;
        if (n > 0 && suffix_at != std::string::npos)
            candidate = name.substr(0, suffix_at) + "_" + std::to_string(n) + name.substr(suffix_at);
        const std::string path = camera_path(candidate);
        const int fd = create_exclusive(path);
        if (fd < 0 && errno == EEXIST)
            continue; // two jobs in one second: the next gets a number
        if (fd < 0) {
            VLOG(kLogAlways, "cannot create job file %s: %s\n", candidate.c_str(), std::strerror(errno));
            return {};
        }
        const bool written = write_all(fd, text.data(), text.size());
        // close() stands first in the condition so that the descriptor is released even after a
        // failed write. Its own error also counts, and the incomplete file is removed.
        if (close(fd) != 0 || !written) {
            VLOG(kLogAlways, "cannot write job file %s\n", candidate.c_str());
            unlink(path.c_str());
            return {};
        }
        return candidate;
    }
    VLOG(kLogAlways, "no free job file name for %s\n", name.c_str());
    return {};
}

bool action_test_job_write(const char *name, const std::string &text)
{
    const std::string path = camera_path(name);
    unlink(path.c_str()); // an earlier test's file, or whatever was put in its place
    const int fd = create_exclusive(path);
    if (fd < 0)
        return false;
    char block[kTestJobSize] = {};
    std::memcpy(block, text.data(), std::min(text.size(), kTestJobSize));
    const bool written = write_all(fd, block, sizeof block);
    if (close(fd) != 0 || !written) {
        unlink(path.c_str());
        return false;
    }
    return true;
}

void action_job_remember(int e, int a, const std::string &name) { g_jobs[{e, a}].push_back(name); }

void action_job_discard(int e, int a)
{
    // find() is used because operator[] would add an empty entry for an action without jobs.
    auto it = g_jobs.find({e, a});
    if (it == g_jobs.end())
        return;
    // The result of unlink() is ignored, so a file that is already gone does not stop the rest.
    for (const std::string &name : it->second)
        unlink(camera_path(name).c_str());
    g_jobs.erase(it);
}
