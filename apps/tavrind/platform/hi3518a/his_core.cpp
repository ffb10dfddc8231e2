#include "his_core.h"

#include "camera_root.h"
#include "mpi_sys.h"
#include "camera_log.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <string_view>
#include <strings.h>
#include <unistd.h>

std::atomic<int> SensorType{kSensorNotRead};

namespace {

constexpr std::size_t kMaxLine = 255;     // including the newline
constexpr std::size_t kMaxName = 127;
constexpr std::size_t kMaxPidText = 15;
constexpr std::size_t kMaxFile = 4095;
constexpr int kLockWaitStepMs = 100;
constexpr int kLockWaitSteps = 100;       // at most 10 s for another user to finish

HisCoreInitHook init_hook = nullptr;

// Case-insensitive: does `command` (over its own length) equal the start of `name`?
bool command_matches(std::string_view command, std::string_view name)
{
    return !command.empty() && command.size() <= name.size() &&
           strncasecmp(command.data(), name.data(), command.size()) == 0;
}

bool parse_pid_text(std::string_view text, long &pid)
{
    if (text.empty() || text.size() > kMaxPidText)
        return false;
    pid = 0;
    for (char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            return false;
        pid = pid * 10 + (c - '0');
    }
    return true;
}

// The command name of a process, without its newline; false when it has ended.
bool read_command_name(const std::string &pid_text, std::string &command)
{
    std::string path = "/proc/" + pid_text + "/comm";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char buffer[129];
    ssize_t n = read(fd, buffer, 128);
    close(fd);
    if (n <= 0)
        return false;
    command.assign(buffer, static_cast<std::size_t>(n));
    if (!command.empty() && command.back() == '\n')
        command.pop_back();
    return true;
}

// True when the process has ended but its parent has not yet waited for it (state Z,
// zombie, or X, being reaped): its /proc entry and command name are still there, but it
// no longer uses the media core.
bool process_ended(const std::string &pid_text)
{
    std::string path = "/proc/" + pid_text + "/stat";
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return true;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer - 1);
    close(fd);
    if (n <= 0)
        return true;
    // "pid (comm) S ...": the command name may hold blanks and parentheses, the state
    // follows the last ')'.
    std::string_view stat(buffer, static_cast<std::size_t>(n));
    std::size_t close_paren = stat.rfind(')');
    if (close_paren == std::string_view::npos || close_paren + 2 >= stat.size())
        return false;
    char state = stat[close_paren + 2];
    return state == 'Z' || state == 'X' || state == 'x';
}

// Takes the write lock on the whole file, waiting a bounded time while another user
// holds it. 0 or -1.
int lock_users_file(int fd)
{
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    for (int step = 0; step < kLockWaitSteps; ++step) {
        if (fcntl(fd, F_SETLK, &lock) == 0)
            return 0;
        if (errno != EACCES && errno != EAGAIN)
            return -1;
        usleep(kLockWaitStepMs * 1000);
    }
    return -1;
}

void unlock_users_file(int fd)
{
    struct flock lock {};
    lock.l_type = F_UNLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0)
        VLOG(kLogAlways, "Unlock fail\n");
}

bool read_all(int fd, std::string &content)
{
    content.clear();
    char buffer[512];
    for (;;) {
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        content.append(buffer, static_cast<std::size_t>(n));
        if (content.size() > kMaxFile)
            content.resize(kMaxFile); // the file's limit: the rest is not a user
    }
}

bool write_all(int fd, const std::string &content)
{
    if (lseek(fd, 0, SEEK_SET) < 0 || ftruncate(fd, 0) != 0)
        return false;
    std::size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// HisCore_Check_Entry with the reason of its decision in *why.
int check_entry(const char *op, const char *line, const char *name, pid_t pid, const char **why)
{
    std::string_view text(line);
    auto comma = text.find(',');
    if (comma == std::string_view::npos || text.size() > kMaxLine || text.back() != '\n') {
        *why = "not a line \"name,pid\"";
        return -1;
    }
    std::string_view line_name = text.substr(0, comma);
    std::string_view pid_text = text.substr(comma + 1, text.size() - comma - 2);
    long line_pid = 0;
    // Only decimal digits become part of a /proc path.
    if (line_name.size() > kMaxName || !parse_pid_text(pid_text, line_pid)) {
        *why = "not a line \"name,pid\"";
        return -1;
    }

    bool own_line = line_pid == pid;
    if (own_line && line_name.size() == std::strlen(name) &&
        strncasecmp(line_name.data(), name, line_name.size()) == 0 && strcasecmp(op, "off") == 0) {
        *why = "this process deregisters";
        return -1;
    }

    std::string command;
    if (!read_command_name(std::string(pid_text), command)) {
        *why = "the process has ended";
        return -1;
    }
    if (process_ended(std::string(pid_text))) {
        *why = "the process has ended and waits to be reaped";
        return -1;
    }
    if (own_line && !command_matches(command, name)) {
        *why = "this process id now runs another program";
        return -1;
    }
    if (!command_matches(command, line_name)) {
        *why = "the process id now belongs to another program";
        return -1;
    }
    *why = "the process runs";
    return 0;
}

// Rewrites the content: kept lines, then the caller's own line for "on". Every decision
// is logged with its reason, so that a start that finds the media core held says by whom.
std::string rewrite(const std::string &content, const char *op, const char *name, pid_t pid, int &count)
{
    std::string result;
    count = 0;
    std::size_t start = 0;
    for (std::size_t nl; (nl = content.find('\n', start)) != std::string::npos; start = nl + 1) {
        std::string line = content.substr(start, nl - start + 1);
        const char *why = "";
        if (check_entry(op, line.c_str(), name, pid, &why) == 0) {
            result += line;
            ++count;
            VLOG(kLogAlways, "users file: kept \"%.*s\": %s\n", static_cast<int>(line.size() - 1), line.c_str(), why);
        } else {
            VLOG(3, "drop %s\n", line.c_str());
            VLOG(kLogAlways, "users file: dropped \"%.*s\": %s\n", static_cast<int>(line.size() - 1), line.c_str(),
                 why);
        }
    }
    if (start < content.size())
        VLOG(kLogAlways, "users file: dropped %zu bytes after the last line\n", content.size() - start);
    if (strcasecmp(op, "on") == 0) {
        result += std::string(name) + "," + std::to_string(pid) + "\n";
        ++count;
    }
    return result;
}

} // namespace

void Vencvideoin_Get_Sensor_Type()
{
    if (SensorType != kSensorNotRead)
        return;
    int type = kSensorUnknown;
    std::string path = camera_path("/tmp/sensorType");
    char word[64] = "";
    bool readable = false;
    if (FILE *file = std::fopen(path.c_str(), "r")) {
        readable = true;
        if (std::fscanf(file, "%63s", word) == 1) {
            if (std::strcmp(word, "OV9712") == 0)
                type = kSensorOV9712;
            else if (std::strcmp(word, "IMX122") == 0)
                type = kSensorIMX122;
            else if (std::strcmp(word, "IMX222") == 0)
                type = kSensorIMX222;
        }
        std::fclose(file);
    }
    SensorType = type;
    std::printf("sensor_type=%d\n", type);
    std::fflush(stdout);
    // One line that says what the file held and what was chosen, so that a missing or
    // unknown sensor word does not pass for a configured sensor.
    for (char &c : word) {
        if (c != '\0' && !std::isprint(static_cast<unsigned char>(c)))
            c = '?';
    }
    const char *chosen = sensor_is_sony(type) ? "Sony sensor, 1920x1080 capture"
                         : type == kSensorOV9712 ? "OV9712, 1280x720 capture"
                                                 : "unknown sensor, 1280x720 capture";
    if (!readable)
        VLOG(kLogAlways, "sensor file %s missing: sensor type %d (%s)\n", path.c_str(), type, chosen);
    else
        VLOG(kLogAlways, "sensor file %s holds \"%s\": sensor type %d (%s)\n", path.c_str(), word, type, chosen);
}

int HisCore_Check_Entry(const char *op, const char *line, const char *name, pid_t pid)
{
    const char *why = "";
    return check_entry(op, line, name, pid, &why);
}

int HisCore_Register(const char *op, const char *name, pid_t pid)
{
    if (op == nullptr || name == nullptr || pid < 0 || std::strlen(name) > kMaxName ||
        (strcasecmp(op, "on") != 0 && strcasecmp(op, "off") != 0)) {
        VLOG(kLogAlways, "Parameter error, progs:%s, progs_pid:%d.\n", name ? name : "(null)", static_cast<int>(pid));
        return -1;
    }
    Vencvideoin_Get_Sensor_Type();

    std::string path = camera_path("/var/run/state.chk");
    int fd = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) {
        VLOG(kLogAlways, "Unable to open state file.\n");
        return -1;
    }
    if (lock_users_file(fd) != 0) {
        VLOG(kLogAlways, "Lock fail\n");
        close(fd);
        return -1;
    }

    int result = 0;
    std::string content;
    int count = 0;
    if (!read_all(fd, content)) {
        result = -1;
    } else {
        std::string updated = rewrite(content, op, name, pid, count);
        if (!write_all(fd, updated))
            result = -1;
        VLOG(3, "new content %s, line_count=%d\n", updated.c_str(), count);
    }

    if (result == 0 && strcasecmp(op, "on") == 0 && count != 1)
        VLOG(kLogAlways, "media core not initialised: %d users registered (only a sole user initialises it)\n", count);
    if (result == 0 && strcasecmp(op, "off") == 0 && count != 0)
        VLOG(kLogAlways, "media core kept: %d users still registered\n", count);
    if (result == 0 && strcasecmp(op, "on") == 0 && count == 1) {
        VLOG(kLogAlways, "Init his core.\n");
        if (HisCore_Init(1) != 0) {
            // Nobody may believe the media core is up: take our line out again.
            write_all(fd, rewrite(content, "off", name, pid, count));
            result = -1;
        }
    } else if (result == 0 && strcasecmp(op, "off") == 0 && count == 0) {
        VLOG(kLogAlways, "Release his core.\n");
        HisCore_Init(0);
    }
    unlock_users_file(fd);
    close(fd);
    return result;
}

void his_core_set_init_hook(HisCoreInitHook hook) { init_hook = hook; }

int HisCore_Init(int mode)
{
    if (init_hook != nullptr)
        return init_hook(mode);
    if (mode != 0 && mode != 1)
        return 0;
    // An earlier holder may have left the media system up: take it down first.
    if (HI_MPI_SYS_Exit() != 0) {
        VLOG(kLogAlways, "Destory sys fail.\n");
        return -1;
    }
    if (HI_MPI_VB_Exit() != 0) {
        VLOG(kLogAlways, "Destory vb fail.\n");
        return -1;
    }
    if (mode == 0)
        return 0;
    // A step that fails leaves nothing half initialised behind it.
    auto fail = [](const char *message) {
        VLOG(kLogAlways, "%s\n", message);
        HI_MPI_SYS_Exit();
        HI_MPI_VB_Exit();
        return -1;
    };
    const VB_CONF_S pools = his_core_vb_conf(SensorType);
    if (HI_MPI_VB_SetConf(&pools) != 0)
        return fail("Unable to set vb conf.");
    if (HI_MPI_VB_Init() != 0)
        return fail("Init vb failed.");
    const MPP_SYS_CONF_S sys{16};
    if (HI_MPI_SYS_SetConf(&sys) != 0)
        return fail("Unable to set sys conf.");
    if (HI_MPI_SYS_Init() != 0)
        return fail("Init sys failed.");
    return 0;
}

VB_CONF_S his_core_vb_conf(int sensor)
{
    struct Pool {
        HI_U32 width, height, blocks;
    };
    static constexpr Pool kSony[] = {{1920, 1080, 12}, {1280, 720, 10}, {720, 576, 6}, {640, 480, 6}};
    static constexpr Pool kOther[] = {{1280, 720, 10}, {720, 576, 6}, {640, 480, 6}, {320, 240, 6}};
    const Pool *table = sensor_is_sony(sensor) ? kSony : kOther;
    VB_CONF_S conf{};
    conf.u32MaxPoolCnt = 128;
    for (int i = 0; i < 4; ++i) // picture buffers of two bytes per pixel, default memory zone
        conf.astCommPool[i] = VB_POOL_CONF_S{table[i].width * table[i].height * 2, table[i].blocks, ""};
    return conf;
}
