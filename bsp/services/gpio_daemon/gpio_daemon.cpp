// Stand-in for the camera's GPIO daemon: listens on "/tmp/gpiom.sck" (under the camera
// root), reads one request text per connection, answers once and closes. It keeps the
// state of its lines in memory:
//   "GPIOM: GPIO_OP ,CMD=Set,Port=<n>,State=<s>[,Duration=<sec>][,Direct]" sets a line
//   (Duration > 0: back to the previous state after that many seconds);
//   "GPIOM: GPIO_OP ,CMD=Get,Port=<n>..." reads it; Port=8888 names the line by
//   Function_Name=<name> instead. Reply "GPIOM: OP_RET Return=sucess,Status_Ret=<state>".
//   "GPIOM: GPIO_PARAM ..." -> "GPIOM: PARAM_RET Return=sucess".
//   "GPIOM: GPIO_QUERY ,CMD=QUERY,Port=<n>,<key>" -> "GPIOM: QUERY_RET Return=sucess,<key>=<state>".
// An unknown port or name is answered with "Return=fail". ("sucess" is the camera's own
// spelling.) Requests and replies are appended to "/var/log/gpio.log" under the root.
//
// The lines come from "/etc/gpiom.conf" under the root: "Ports=<n>" makes ports 0..n-1,
// "<Function_Name>=<port>" names a line (which then exists too).
//
// Usage: gpio-daemon [-l LOGFILE] [-c CONFIG]; stops on SIGTERM or SIGINT.
#include "camera_root.h"
#include "socket_file.h"
#include "service_socket.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <optional>
#include <poll.h>
#include <string>
#include <string_view>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kFunctionPort = 8888;
constexpr int kReadWaitMs = 1000;
using Clock = std::chrono::steady_clock;

struct Revert {
    int port;
    int state;
    Clock::time_point at;
};

struct Lines {
    std::map<int, int> state;              // port -> state
    std::map<std::string, int> functions;  // name -> port
    std::vector<Revert> reverts;
};

void load_lines(const std::string &path, Lines &lines)
{
    FILE *file = std::fopen(path.c_str(), "r");
    if (file == nullptr) {
        std::fprintf(stderr, "gpio-daemon: %s: %s\n", path.c_str(), std::strerror(errno));
        return;
    }
    char text[256];
    while (std::fgets(text, sizeof text, file) != nullptr) {
        std::string line(text);
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
            line.pop_back();
        const std::size_t eq = line.find('=');
        if (line.empty() || line[0] == '#' || eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq);
        const int value = std::atoi(line.c_str() + eq + 1);
        if (key == "Ports") {
            for (int port = 0; port < value; ++port)
                lines.state.emplace(port, 0);
        } else {
            lines.functions[key] = value;
            lines.state.emplace(value, 0);
        }
    }
    std::fclose(file);
}

// The value of item `key` (an item begins after ',' or ' '), or nothing.
std::optional<std::string> item(std::string_view text, std::string_view key)
{
    for (std::size_t at = text.find(key); at != std::string_view::npos; at = text.find(key, at + 1)) {
        const std::size_t end = at + key.size();
        if (at == 0 || (text[at - 1] != ',' && text[at - 1] != ' '))
            continue;
        if (end == text.size() || text[end] == ',')
            return std::string(); // a flag such as Direct
        if (text[end] != '=')
            continue;
        const std::size_t stop = text.find_first_of(",\r\n", end + 1);
        return std::string(text.substr(end + 1, stop == std::string_view::npos ? std::string_view::npos : stop - end - 1));
    }
    return std::nullopt;
}

// The port a request names: Port, or with 8888 the line of Function_Name; -1 if unknown.
int resolve_port(const Lines &lines, std::string_view request)
{
    const auto port_text = item(request, "Port");
    if (!port_text)
        return -1;
    int port = std::atoi(port_text->c_str());
    if (port == kFunctionPort) {
        const auto name = item(request, "Function_Name");
        auto it = name ? lines.functions.find(*name) : lines.functions.end();
        if (it == lines.functions.end())
            return -1;
        port = it->second;
    }
    return lines.state.contains(port) ? port : -1;
}

std::string answer_op(Lines &lines, std::string_view request)
{
    const int port = resolve_port(lines, request);
    const auto command = item(request, "CMD");
    if (port < 0 || !command || (*command != "Set" && *command != "Get"))
        return "GPIOM: OP_RET Return=fail";
    int &state = lines.state[port];
    if (*command == "Set") {
        const int previous = state;
        state = std::atoi(item(request, "State").value_or("0").c_str());
        const int duration = std::atoi(item(request, "Duration").value_or("0").c_str());
        if (duration > 0)
            lines.reverts.push_back({port, previous, Clock::now() + std::chrono::seconds(duration)});
    }
    return "GPIOM: OP_RET Return=sucess,Status_Ret=" + std::to_string(state);
}

std::string answer_query(Lines &lines, std::string_view request)
{
    const int port = resolve_port(lines, request);
    // The asked key is the item after Port.
    const std::size_t port_at = request.find(",Port=");
    const std::size_t key_at = port_at == std::string_view::npos ? port_at : request.find(',', port_at + 1);
    if (port < 0 || key_at == std::string_view::npos)
        return "GPIOM: QUERY_RET Return=fail";
    std::string key(request.substr(key_at + 1));
    key = key.substr(0, key.find_first_of(",=\r\n"));
    return "GPIOM: QUERY_RET Return=sucess," + key + "=" + std::to_string(lines.state[port]);
}

std::string answer(Lines &lines, std::string_view request)
{
    if (request.find("GPIOM: GPIO_OP") != std::string_view::npos)
        return answer_op(lines, request);
    if (request.find("GPIOM: GPIO_PARAM") != std::string_view::npos)
        return "GPIOM: PARAM_RET Return=sucess";
    if (request.find("GPIOM: GPIO_QUERY") != std::string_view::npos)
        return answer_query(lines, request);
    return "";
}

void run_reverts(Lines &lines)
{
    const auto now = Clock::now();
    for (auto it = lines.reverts.begin(); it != lines.reverts.end();) {
        if (it->at > now) {
            ++it;
            continue;
        }
        lines.state[it->port] = it->state;
        it = lines.reverts.erase(it);
    }
}

void append_log(const std::string &log_path, const std::string &line)
{
    FILE *file = std::fopen(log_path.c_str(), "a");
    if (file == nullptr)
        return;
    std::fprintf(file, "%s\n", line.c_str());
    std::fclose(file);
}

void serve(int fd, Lines &lines, const std::string &log_path)
{
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, kReadWaitMs) <= 0)
        return;
    char text[513];
    const ssize_t n = recv(fd, text, sizeof text - 1, 0);
    if (n <= 0)
        return;
    text[n] = '\0';
    append_log(log_path, std::string("request: ") + text);
    const std::string reply = answer(lines, text);
    if (reply.empty())
        return;
    append_log(log_path, "reply: " + reply);
    send(fd, reply.data(), reply.size(), MSG_NOSIGNAL);
}

} // namespace

int main(int argc, char **argv)
{
    std::string log_path = camera_path("/var/log/gpio.log");
    std::string config_path = camera_path("/etc/gpiom.conf");
    int option;
    while ((option = getopt(argc, argv, "l:c:")) != -1) {
        if (option == 'l')
            log_path = optarg;
        else if (option == 'c')
            config_path = optarg;
        else
            return 2;
    }
    service_stop_on_signals();

    Lines lines;
    load_lines(config_path, lines);
    const std::string path = camera_socket_path("/tmp/gpiom.sck");
    const int listener = service_listen(path);
    if (listener < 0) {
        std::fprintf(stderr, "gpio-daemon: cannot listen on %s: %s\n", path.c_str(), std::strerror(errno));
        return 1;
    }
    std::printf("gpio-daemon: listening on %s, logging to %s\n", path.c_str(), log_path.c_str());
    std::fflush(stdout);
    while (!g_service_stop) {
        run_reverts(lines);
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0)
            continue;
        const int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        serve(fd, lines, log_path);
        close(fd);
    }
    close(listener);
    socket_file_remove_stale(path, SOCK_STREAM); // left alone while another process serves it
    return 0;
}
