/*
 * Builds comma-separated text requests for the GPIO daemon and interprets its replies. An
 * operation assembles a GpioRequest, exchange() sends it over a fresh connection and reads one
 * reply, and check_reply() must accept that reply before a value is taken from it. The stages use
 * separate negative codes, so the result tells how far the request got. No state is kept between
 * calls.
 */
#include "gpio_util.h"

#include "action_message.h"
#include "camera_root.h"
#include "unique_fd.h"
#include "unix_socket.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/socket.h>

namespace {

constexpr const char *kGpioSocket = "/tmp/gpiom.sck";
constexpr long kDeadlineSeconds = 3;
constexpr std::size_t kPieceMax = 128;
constexpr std::size_t kReplyMax = 128;

// A request text: the head, then pieces each appended with at most 128 bytes.
class GpioRequest {
public:
    explicit GpioRequest(const char *head) : text_(head) {}
    GpioRequest &add(const char *format, ...) __attribute__((format(printf, 2, 3)))
    {
        char piece[kPieceMax];
        va_list args;
        va_start(args, format);
        // A piece is cut to 127 characters plus the terminator. ",Function_Name=" takes 15 of
        // them, which leaves 112 for the name.
        std::vsnprintf(piece, sizeof piece, format, args);
        va_end(args);
        text_ += piece;
        return *this;
    }
    const char *c_str() const { return text_.c_str(); }

private:
    std::string text_;
};

// Sends the request and reads the one reply (NUL-terminated in reply); 0 or -1..-3.
int exchange(const char *request, char (&reply)[kReplyMax + 1])
{
    const std::string path = camera_socket_path(kGpioSocket);
    UniqueFd fd(path.empty() ? -1 : unix_socket_connect(path.c_str()));
    if (fd.get() <= 0)
        return -1;
    // The limits must be set before the first transfer, or a silent daemon could block the caller
    // for good. They apply separately to sending and receiving.
    set_send_timeout(fd.get(), kDeadlineSeconds, 0);
    set_receive_timeout(fd.get(), kDeadlineSeconds, 0);
    const std::size_t length = std::strlen(request);
    // MSG_NOSIGNAL turns a connection closed by the daemon into an error return instead of a
    // SIGPIPE that would end the process. A partial write counts as a failure and is not resumed.
    if (send(fd.get(), request, length, MSG_NOSIGNAL) != static_cast<ssize_t>(length))
        return -2;
    // At most 128 bytes are read into the 129-byte array, so the terminator below still fits. Zero
    // bytes means the daemon closed without answering.
    const ssize_t n = recv(fd.get(), reply, kReplyMax, 0);
    if (n <= 0)
        return -3;
    reply[n] = '\0';
    return 0;
}

// Checks the head and Return=sucess of a reply; 0 or -4..-6.
int check_reply(const char *reply, const char *head)
{
    // The head may stand anywhere in the reply, not just at its start.
    if (std::strstr(reply, head) == nullptr)
        return -4;
    char value[129];
    if (gpio_util_get_param(reply, "Return", value) != 0)
        return -5;
    if (std::strcmp(value, "sucess") != 0) // the daemon's own spelling; nothing else is success
        return -6;
    return 0;
}

int get_status(const GpioRequest &request)
{
    // Error codes and the status share one return value, so callers can tell them apart only by
    // the sign.
    int status = 0;
    const int result = gpio_util_request(request.c_str(), &status, "GPIOM: OP_RET ");
    return result < 0 ? result : status;
}

} // namespace

int gpio_util_get_param(const char *reply, const char *key, char (&out)[129])
{
    return action_req_get_param(reply, key, out, sizeof out);
}

int gpio_util_request(const char *request, int *status, const char *head)
{
    char reply[kReplyMax + 1];
    // Both early returns leave *status untouched; it is written only after the reply has been
    // accepted.
    if (const int result = exchange(request, reply); result < 0)
        return result;
    if (const int result = check_reply(reply, head); result < 0)
        return result;
    char value[129];
    if (status != nullptr)
        *status = gpio_util_get_param(reply, "Status_Ret", value) == 0 ? std::atoi(value) : 0;
    return 0;
}

int gpio_util_set_status(int port, int state, int duration)
{
    GpioRequest request("GPIOM: GPIO_OP ");
    // Port 3, state 1 and duration 500 give "GPIOM: GPIO_OP ,CMD=Set,Port=3,State=1,Duration=500".
    request.add(",CMD=Set").add(",Port=%d", port).add(",State=%d", state).add(",Duration=%d", duration);
    return gpio_util_request(request.c_str(), nullptr, "GPIOM: OP_RET ");
}

int gpio_util_set_status_function(const char *name, int state, int duration)
{
    GpioRequest request("GPIOM: GPIO_OP ");
    request.add(",CMD=Set").add(",Port=%d", kGpioFunctionPort).add(",State=%d", state).add(",Duration=%d", duration);
    // A null name is sent as an empty item, because passing null to %s is undefined.
    request.add(",Function_Name=%s", name ? name : "");
    return gpio_util_request(request.c_str(), nullptr, "GPIOM: OP_RET ");
}

int gpio_util_get_status_function(const char *name)
{
    GpioRequest request("GPIOM: GPIO_OP ");
    request.add(",CMD=Get").add(",Port=%d", kGpioFunctionPort).add(",State=%d", 1);
    request.add(",Function_Name=%s", name ? name : "");
    return get_status(request);
}

int gpio_util_set_status_direct(int port, int state)
{
    GpioRequest request("GPIOM: GPIO_OP ");
    // "Direct" is a bare word without a value, placed between the port and the state.
    request.add(",CMD=Set").add(",Port=%d", port).add(",Direct").add(",State=%d", state);
    return gpio_util_request(request.c_str(), nullptr, "GPIOM: OP_RET ");
}

int gpio_util_get_status_direct(int port)
{
    GpioRequest request("GPIOM: GPIO_OP ");
    request.add(",CMD=Get").add(",Port=%d", port).add(",Direct");
    return get_status(request);
}

int gpio_util_get_status_s1(int port)
{
    GpioRequest request("GPIOM: GPIO_OP ");
    request.add(",CMD=Get").add(",Port=%d", port).add(",State=%d", 1);
    return get_status(request);
}

int gpio_util_get_status_s0(int port)
{
    GpioRequest request("GPIOM: GPIO_OP ");
    request.add(",CMD=Get").add(",Port=%d", port).add(",State=%d", 0);
    return get_status(request);
}

int gpio_util_param_update(int n)
{
    GpioRequest request("GPIOM: GPIO_PARAM ");
    request.add(",Update=%d", n).add(",Feedback=1");
    // Parameter updates are answered with a head of their own, so the OP_RET used by the other
    // operations would fail here with -4.
    return gpio_util_request(request.c_str(), nullptr, "GPIOM: PARAM_RET ");
}

int gpio_util_query(int port, const char *key, char *out, std::size_t out_size)
{
    // Clearing comes before the first return so that the failure paths below leave an empty text.
    if (out != nullptr && out_size > 0)
        out[0] = '\0';
    if (key == nullptr)
        return -7;
    // gpio_util_request() keeps only the status and drops the reply text. This function needs that
    // text to find the item, so it calls the two stages itself.
    GpioRequest request("GPIOM: GPIO_QUERY ");
    request.add(",CMD=QUERY").add(",Port=%d", port).add(",%s", key);
    char reply[kReplyMax + 1];
    if (const int result = exchange(request.c_str(), reply); result < 0)
        return result;
    if (const int result = check_reply(reply, "GPIOM: QUERY_RET "); result < 0)
        return result;
    char value[129];
    if (gpio_util_get_param(reply, key, value) != 0)
        return -7;
    // With a null out the query still runs, and 0 then just tells that the item exists.
    if (out != nullptr && out_size > 0)
        std::snprintf(out, out_size, "%s", value);
    return 0;
}
