// The storage copy (SD, USB, CIFS): every regular file of the request's FilePath folder is
// copied into a folder of the storage named by the action's path pattern. Request paths
// are checked to stay in the camera's folders, and nothing goes through a shell.
#include "action_exec.h"

#include "action_paths.h"
#include "action_result.h"
#include "camera_log.h"
#include "config_store.h"
#include "str_format.h"
#include "unique_fd.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Limits the pattern before expansion; kTargetSize limits the text after it.
constexpr std::size_t kPathMax = 199;   // longer paths are not used
constexpr std::size_t kTargetSize = 128; // the target's room, NUL included
constexpr const char *kUnknownFail = "Return=Fail,Desc=Fail;00001;unknown fail";

void fill_variables(const EventEntry &event, const StorageActionParam &p, StrFormatVars &vars)
{
    // Zeroing comes first so that a field not set below stays empty, such as profile_name when a
    // setting cannot be read.
    std::memset(&vars, 0, sizeof vars);
    str_format_set_field(vars.name, sizeof vars.name, event.name);
    str_format_set_field(vars.trigger, sizeof vars.trigger, event.trigger);
    char id[8];
    std::snprintf(id, sizeof id, "%d", event.index);
    str_format_set_field(vars.id, sizeof vars.id, id);
    ConfigStore store;
    char key[64], number[32], name[33];
    // The name takes two lookups: medium 1 reads Media.M1.StreamProfile, and if that holds 2, the
    // name comes from StreamProfile.S2.Name.
    std::snprintf(key, sizeof key, "Media.M%d.StreamProfile", p.medium);
    if (!store.read(key, number, sizeof number))
        return;
    std::snprintf(key, sizeof key, "StreamProfile.S%d.Name", std::atoi(number));
    if (store.read(key, name, sizeof name))
        str_format_set_field(vars.profile_name, sizeof vars.profile_name, name);
}

// Opens (creating when missing) every folder of `relative` below the folder `base`,
// never through a symbolic link. The last folder's descriptor, or -1 (errno set).
int open_folders(int base, const std::string &relative)
{
    // Walking on a duplicate leaves the caller's descriptor open. When relative names no folder,
    // the duplicate itself is the result.
    UniqueFd current(dup(base));
    std::size_t at = 0;
    while (current.get() >= 0 && at < relative.size()) {
        std::size_t end = relative.find('/', at);
        if (end == std::string::npos)
            end = relative.size();
        const std::string part = relative.substr(at, end - at);
        at = end + 1;
        if (part.empty() || part == ".")
            continue;
        // A parent step could leave the base folder, so it is refused. No system call has failed
        // here, which is why errno is set by hand for the caller's log.
        if (part == "..") {
            errno = EPERM;
            return -1;
        }
        // An existing entry is accepted at this point; if it is a link or not a folder, the openat
        // below fails.
        if (mkdirat(current.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
            return -1;
        // Each step opens relative to the folder just opened, so a path component already passed
        // is not looked up again.
        current = UniqueFd(openat(current.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return current.release();
}

// Copies one regular file into the target folder under a temporary name, then renames it
// over a file of the same name. False on any failure (logged).
bool copy_file(int source_dir, int target_dir, const std::string &name)
{
    UniqueFd in(openat(source_dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    const std::string temporary = "." + name + ".part";
    // A leftover from an interrupted copy would make the O_EXCL open below fail.
    unlinkat(target_dir, temporary.c_str(), 0);
    UniqueFd out(openat(target_dir, temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    bool ok = in.get() >= 0 && out.get() >= 0;
    char buffer[16384];
    while (ok) {
        const ssize_t n = read(in.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        // A write shorter than the read ends the copy as failed, so a full storage does not leave
        // a cut file under the final name.
        ok = n > 0 && write(out.get(), buffer, static_cast<std::size_t>(n)) == n;
    }
    // The close is checked because some file systems, network ones above all, report write errors
    // only then. The rename comes last, so the final name shows either the old file or the
    // complete new one.
    ok = ok && close(out.release()) == 0 && renameat(target_dir, temporary.c_str(), target_dir, name.c_str()) == 0;
    if (!ok) {
        VLOG(kLogAlways, "copy of %s failed: %s\n", name.c_str(), std::strerror(errno));
        unlinkat(target_dir, temporary.c_str(), 0);
    }
    return ok;
}

// The copy itself; the failure's cause is logged and "" returned, otherwise the target.
std::string copy_to_storage(const EventEntry &event, const StorageActionParam &p, const std::string &source,
                            const char *mount_path)
{
    const std::string mount = mount_path != nullptr ? mount_path : "";
    const std::string pattern = mount + "/" + p.path;
    if (pattern.size() > kPathMax) {
        VLOG(kLogAlways, "target pattern longer than %zu characters: %s\n", kPathMax, pattern.c_str());
        return {};
    }
    // A missing MountPath has become an empty string, which resolve_inside refuses. "/mnt" itself
    // is refused too, since the mount must lie below it.
    const std::string mount_real = resolve_inside(mount.c_str(), {"/mnt"});
    if (mount_real.empty()) {
        VLOG(kLogAlways, "MountPath %s is not a folder inside /mnt\n", mount.c_str());
        return {};
    }
    StrFormatVars vars;
    fill_variables(event, p, vars);
    char expanded[1024];
    const int length = str_format(pattern.c_str(), std::time(nullptr), &vars, expanded, sizeof expanded);
    // The target must fit together with its terminator: 127 characters pass and 128 do not. A
    // negative length also counts as failure.
    if (length < 0 || static_cast<std::size_t>(length) >= kTargetSize) {
        VLOG(kLogAlways, "target longer than %zu characters: %s\n", kTargetSize - 1, expanded);
        return {};
    }
    // Both texts are collapsed before they are compared. With mount "/mnt/sd/" and path "rec", the
    // pattern "/mnt/sd//rec" becomes "/mnt/sd/rec", and the prefix becomes "/mnt/sd/".
    const std::string target = collapse_slashes(expanded);
    const std::string mount_prefix = collapse_slashes(mount + "/");
    // The mount text went through the expansion as part of the pattern, so the result is checked
    // to begin with the mount still.
    if (target.compare(0, mount_prefix.size(), mount_prefix) != 0) {
        VLOG(kLogAlways, "target %s is not below %s\n", target.c_str(), mount.c_str());
        return {};
    }
    UniqueFd mount_dir(open(mount_real.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // Only the part after the prefix, "rec" in the example, is created, starting from the resolved
    // mount folder.
    UniqueFd target_dir(mount_dir.get() < 0 ? -1 : open_folders(mount_dir.get(), target.substr(mount_prefix.size())));
    UniqueFd source_dir(open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (target_dir.get() < 0 || source_dir.get() < 0) {
        VLOG(kLogAlways, "cannot open %s or create %s: %s\n", source.c_str(), target.c_str(), std::strerror(errno));
        return {};
    }
    // The first failure ends the whole copy, though files already renamed stay in place. A source
    // without regular files still yields the target and so counts as success.
    for (const std::string &name : regular_files_of(source))
        if (!copy_file(source_dir.get(), target_dir.get(), name))
            return {};
    return target;
}

} // namespace

// Copies within the call and sends exactly one result on each path, unlike the FTP and e-mail
// executors, whose success arrives later from a script.
void action_alarmOut_storage(const EventEntry &event, int a, int type, const StorageActionParam &p,
                             const char *file_path, const char *mount_path)
{
    const int e = event.index;
    if (p.common.notify == 1) {
        VLOG(0, "%s,storage can't set type S_NOTIFY! \n", "action_alarmOut_storage");
        action_send_result(e, a, type, "Return=Fail,Desc=Fail;00009;storage can not be set NOTIFY type");
        return;
    }
    const std::string source = resolve_inside(file_path, {"/tmp", "/mnt"});
    if (source.empty()) {
        VLOG(0, "%s,no file to copy! \n", "action_alarmOut_storage");
        action_send_result(e, a, type, "Return=Fail,Desc=Fail;00008;no file to copy");
        return;
    }
    // Empty can stand for failure because a real target begins with the mount prefix.
    const std::string target = copy_to_storage(event, p, source, mount_path);
    if (target.empty()) {
        action_send_result(e, a, type, kUnknownFail);
        return;
    }
    const std::string text = "Return=Success,Desc=" + target;
    action_send_result(e, a, type, text.c_str());
}
