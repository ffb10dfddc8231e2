// Stand-in for the camera's overlay configuration service: listens on "/tmp/overlay.sck"
// (under the camera root); on "OVERLAY: OVERLAY_REINIT" it sends one on-screen display
// record per image source to "/tmp/overlay_stream.sck", built from its own keys
// "OverlayService.S<n>.*" in "/etc/device.conf", and one privacy-mask record per mask
// window of "ImageSource.S<n>.Overlay.MaskWindows.*" to "/tmp/his_privacymask.sck"
// (window pixels of the maximum resolution turned into the 0..10000 grid). The mask
// records are also sent once at start.
//
// Usage: overlay-service; stops on SIGTERM or SIGINT.
#include "camera_root.h"
#include "socket_file.h"
#include "cfg.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <algorithm>
#include <vector>

namespace {

// The handler does nothing but set this flag, which is safe in signal context; the loop in main
// tests it between polls and does the cleanup itself.
volatile std::sig_atomic_t g_stop = 0;
void on_stop(int) { g_stop = 1; }

// Holds the parsed configuration file for as long as the object lives and releases it in the
// destructor. Pass it by reference: a copy would hold the same handle and release it a second
// time. When the file or its "root" node can't be had, root stays null and each lookup yields its
// fallback.
struct Config {
    cfg_node *handle = nullptr, *root = nullptr;
    explicit Config(const std::string &path) : handle(cfg_init(path.c_str())) {
        root = handle ? cfg_find_param_node(handle, "root") : nullptr;
    }
    ~Config() { if (handle) cfg_deinit(handle); }
    std::string text(const std::string &key, const std::string &fallback = "") const {
        char value[256];
        return root && cfg_get_param_value(cfg_find_param_node(root, key.c_str()), value, sizeof value) == 0 ? value : fallback;
    }
    // An absent key and an empty value both give the fallback. Base 0 lets colours be written as
    // 0xFFFFFF, but it also reads a leading zero as octal, so "010" gives 8.
    long number(const std::string &key, long fallback) const {
        const std::string v = text(key);
        return v.empty() ? fallback : std::strtol(v.c_str(), nullptr, 0);
    }
    // The fallback counts only for an absent or empty value; any other text than "yes", in
    // whatever case, is false.
    bool yes(const std::string &key, bool fallback) const {
        const std::string v = text(key);
        return v.empty() ? fallback : strcasecmp(v.c_str(), "yes") == 0;
    }
};

// Stores the low byte first whatever the host's byte order: 0x00010203 becomes 03 02 01 00.
void put32(uint8_t *p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

// Code points of a UTF-8 text (malformed bytes are skipped).
std::vector<uint32_t> code_points(const std::string &s) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i < s.size();) {
        const auto c = uint8_t(s[i]);
        // The lead byte's high bits tell how many continuation bytes follow; -1 marks a byte that
        // can't start a character.
        const int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
        // A sequence cut off by the end of the text is dropped byte by byte. The added 1 for extra
        // == 0 keeps a final ASCII byte from failing this test.
        if (extra < 0 || i + size_t(extra) >= s.size() + (extra == 0 ? 1 : 0)) { ++i; continue; }
        // The shift leaves just the payload bits of the lead byte. For C3 A9, extra is 1: C3 & 1F
        // gives 3, then 3 << 6 | 29 gives E9, the code point of é.
        uint32_t cp = extra == 0 ? c : c & (0x3F >> extra);
        for (int k = 1; k <= extra; ++k) cp = cp << 6 | (uint8_t(s[i + size_t(k)]) & 0x3F);
        out.push_back(cp);
        i += size_t(extra) + 1;
    }
    return out;
}

// Each record travels over a connection of its own. If nobody listens on the socket the record is
// dropped without a message; only an incomplete send is reported.
void send_record(const char *socket_path, const uint8_t *bytes, size_t size) {
    const std::string path = camera_socket_path(socket_path);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (fd >= 0 && connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        send(fd, bytes, size, MSG_NOSIGNAL) != ssize_t(size))
        std::fprintf(stderr, "overlay-service: short write to %s\n", path.c_str());
    if (fd >= 0) close(fd);
}

// Fills the fixed 192-byte record field by field at set offsets, so an unset key still sends its
// default.
void send_osd(const Config &c, int source) {
    const std::string k = "OverlayService.S" + std::to_string(source) + ".";
    uint8_t r[192] = {};
    put32(r, 1);
    put32(r + 4, uint32_t(source));
    put32(r + 8, c.yes(k + "Enabled", true));
    put32(r + 12, uint32_t(c.number(k + "BackgroundColor", 0x000000)));
    put32(r + 16, uint32_t(c.number(k + "TextColor", 0xFFFFFF)));
    put32(r + 20, uint32_t(c.number(k + "Transparency", 50)));
    put32(r + 24, uint32_t(c.number(k + "FontSize", 1)));
    put32(r + 28, uint32_t(c.number(k + "DateFormat", 0)));
    put32(r + 32, uint32_t(c.number(k + "TimeFormat", 1)));
    const std::vector<uint32_t> title = code_points(c.text(k + "Title"));
    // The title has 32 slots of 4 bytes, offsets 36 to 163. Longer titles are cut, and shorter
    // ones end in zeros because the record starts cleared.
    for (size_t i = 0; i < title.size() && i < 32; ++i) put32(r + 36 + 4 * i, title[i]);
    put32(r + 168, uint32_t(c.number(k + "DateTimeCorner", 0)));
    put32(r + 172, uint32_t(c.number(k + "TitleCorner", 1)));
    put32(r + 176, uint32_t(c.number(k + "Language", 0)));
    put32(r + 180, c.yes(k + "ShowDate", true));
    put32(r + 184, c.yes(k + "ShowTime", true));
    put32(r + 188, c.yes(k + "ShowTitle", true));
    send_record("/tmp/overlay_stream.sck", r, sizeof r);
}

void send_masks(const Config &c, int source) {
    int width = 1920, height = 1080;
    // A value that doesn't parse leaves 1920x1080 in place; the check below keeps grid from
    // dividing by zero.
    std::sscanf(c.text("Image.I0.Appearance.MaxResolution", "1920x1080").c_str(), "%dx%d", &width, &height);
    if (width <= 0 || height <= 0) return;
    const std::string k = "ImageSource.S" + std::to_string(source) + ".Overlay.MaskWindows.";
    const long count = c.number(k + "MaxCnt", 0);
    const bool on = c.yes(k + "Enabled", false);
    const uint32_t colour = uint32_t(c.number(k + "Color", 0)) & 0xFFFFFF;
    // Scales pixels to the 0..10000 grid, rounding down and clamping: 480 of 1920 gives 2500, and
    // a negative position gives 0.
    auto grid = [](long v, int size) { return uint32_t(std::max(0L, std::min(10000L, v * 10000 / size))); };
    for (long m = 0; m < count; ++m) {
        const std::string w = k + "M" + std::to_string(m) + ".";
        uint8_t r[108] = {};
        put32(r + 4, uint32_t(source));
        put32(r + 8, uint32_t(m));
        // The source-wide switch goes here and the window's own one at offset 64, so a disabled
        // mask is still sent, marked as off.
        put32(r + 12, on);
        // Keeps at most 31 bytes of the name, plus the terminating NUL.
        std::snprintf(reinterpret_cast<char *>(r + 32), 32, "%s", c.text(w + "Name").c_str());
        put32(r + 64, c.yes(w + "Enabled", false));
        put32(r + 68, colour);
        put32(r + 84, grid(c.number(w + "Xpos", 0), width));
        put32(r + 92, grid(c.number(w + "Ypos", 0), height));
        put32(r + 100, grid(c.number(w + "Width", 0), width));
        put32(r + 104, grid(c.number(w + "Height", 0), height));
        send_record("/tmp/his_privacymask.sck", r, sizeof r);
    }
}

// Parses the file anew on each call, so a reinit request picks up edited settings. At most 16
// sources are served.
void send_all(bool osd) {
    const Config c(camera_path("/etc/device.conf"));
    const long sources = c.number("ImageSource.Count", 0);
    for (int s = 0; s < sources && s < 16; ++s) {
        if (osd) send_osd(c, s);
        send_masks(c, s);
    }
}

} // namespace

int main() {
    std::signal(SIGTERM, on_stop);
    std::signal(SIGINT, on_stop);
    std::signal(SIGPIPE, SIG_IGN);
    const std::string path = camera_socket_path("/tmp/overlay.sck");
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // Must run before bind, which fails while a file exists at the path. A false result means
    // another process serves it, and then this one gives up.
    const bool free = socket_file_remove_stale(path, SOCK_STREAM);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (path.empty() || !free || fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
        std::fprintf(stderr, "overlay-service: cannot listen on %s%s\n", path.c_str(),
                     free ? "" : " (another process serves it)");
        return 1;
    }
    send_all(false);
    while (!g_stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0) continue;
        const int client = accept(fd, nullptr, nullptr);
        if (client < 0) continue;
        // Zeroed and filled to at most 63 bytes, so the text always ends in a NUL for the
        // comparison below.
        char text[64] = {};
        pollfd c{client, POLLIN, 0};
        const ssize_t n = poll(&c, 1, 1000) == 1 ? recv(client, text, sizeof text - 1, 0) : 0;
        close(client);
        // Compares just the 23 characters of the command, so trailing bytes such as a newline
        // don't matter.
        if (n > 0 && std::strncmp(text, "OVERLAY: OVERLAY_REINIT", 23) == 0) send_all(true);
    }
    close(fd);
    socket_file_remove_stale(path, SOCK_STREAM); // left alone while another process serves it
    return 0;
}
