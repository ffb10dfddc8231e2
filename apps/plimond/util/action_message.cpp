/*
 * Picks single items out of text messages and sends such messages to Unix sockets. Sending
 * composes the text in a fixed 512-byte buffer, logs it, and writes it over a new connection for
 * each call. No state is kept between calls and nothing is retried, so a caller that gets -1 has
 * to decide itself whether to send again.
 */
#include "action_message.h"

#include "action_types.h"
#include "camera_log.h"
#include "camera_root.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <sys/socket.h>

namespace {

constexpr long kPeerDeadlineSeconds = 3;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool ends_value(char c) { return c == ',' || c == '\r' || c == '\n'; }

} // namespace

int action_req_get_param(const char *text, const char *key, char *out, std::size_t out_size)
{
    // An empty key would match at position 0 of any text. On every -1 return, out is left
    // untouched.
    if (text == nullptr || key == nullptr || out == nullptr || out_size < 2 || key[0] == '\0')
        return -1;
    const std::string_view message(text);
    const std::size_t at = message.find(key);
    if (at == std::string_view::npos)
        return -1;
    // Only the first occurrence is tried: looking for "Eid" in "Eid2=5,Eid=7" stops at the '2' and
    // returns -1.
    std::size_t pos = at + std::strlen(key);
    if (pos >= message.size() || (!is_blank(message[pos]) && message[pos] != '='))
        return -1;
    // "Add = 1" counts one '=' and yields "1"; "Add==1" counts two and "Add 1" none, so both fail.
    int equals = 0;
    for (; pos < message.size() && (is_blank(message[pos]) || message[pos] == '='); ++pos)
        equals += message[pos] == '=';
    if (equals != 1)
        return -1;
    std::size_t end = pos;
    while (end < message.size() && !ends_value(message[end]))
        ++end;
    // A value too long for out is cut, and the call still returns 0.
    const std::size_t n = std::min(end - pos, out_size - 1);
    std::memcpy(out, message.data() + pos, n);
    out[n] = '\0';
    return 0;
}

int action_compose_message(char (&out)[512], const char *head, int eid, int aid, int action_type, const char *text)
{
    std::size_t used = 0;
    auto append = [&](const char *format, auto... values) {
        if (used >= sizeof out - 1)
            return;
        const int n = std::snprintf(out + used, sizeof out - used, format, values...);
        // snprintf returns the length it wanted, not what it wrote. Clamping to 511 keeps used
        // inside the buffer and turns later appends into no-ops.
        if (n > 0)
            used = std::min(used + static_cast<std::size_t>(n), sizeof out - 1);
    };
    out[0] = '\0';
    append("%s", head ? head : "");
    if (eid >= 0)
        append("Eid=%d,", eid);
    if (aid >= 0)
        append("Aid=%d,", aid);
    if (const char *name = action_type_name(action_type))
        append("Protocol=%s,", name);
    append("%s", text ? text : "");
    return static_cast<int>(used);
}

int action_send_message(const char *socket_path, const char *head, int eid, int aid, int action_type,
                        const char *text)
{
    char message[512];
    const int length = action_compose_message(message, head, eid, aid, action_type, text);
    VLOG(0, "[action message] %s\n", message);

    const std::string path = camera_socket_path(socket_path ? socket_path : "");
    UniqueFd fd(path.empty() ? -1 : unix_socket_connect(path.c_str()));
    if (fd.get() <= 0) {
        VLOG(0, "connect to unix socket %s failed, message dropped: %s\n", socket_path ? socket_path : "(null)",
             message);
        return -1;
    }
    set_send_timeout(fd.get(), kPeerDeadlineSeconds, 0);
    // MSG_NOSIGNAL makes a peer that has already closed produce an error here instead of a SIGPIPE
    // that could end the process. A partial write also counts as failure.
    if (send(fd.get(), message, static_cast<std::size_t>(length), MSG_NOSIGNAL) != length) {
        const int error = errno;
        VLOG(0, "write to unix socket%d(%s) error %s(%d) reuest: %s\n", fd.get(), socket_path, std::strerror(error),
             error, message);
        return -1;
    }
    return 0;
}

bool action_message_has_head(const char *message, const char *head)
{
    return message != nullptr && head != nullptr && std::strncmp(message, head, std::strlen(head)) == 0;
}
