// Stand-in for the camera's web front end: an HTTP listener on the web port that hands
// stream connections to the stream server over the descriptor hand-over socket (see
// handover.h for the datagram texts and for who answers what). Requests that are not
// for the stream server get "404 Not Found".
//
// The CGI pages ("/cgi-bin/...", "/cgi") are answered here, see cgi_pages.h; the
// talk-back and event pages keep their connection open, see live_pages.h.
//
// Usage: web-frontend -p PORT [-a digest|basic|off]; stops on SIGTERM or SIGINT.
#include "camera_root.h"
#include "cgi_pages.h"
#include "handover.h"
#include "live_pages.h"

#include <atomic>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr std::size_t kHeadMax = 4096;
constexpr int kHeadDeadlineMs = 5000;
constexpr std::size_t kBodyPeek = 768;
volatile std::sig_atomic_t g_stop = 0;
std::atomic<int> g_stop_events{0}; // read by the event thread

void on_stop(int) { g_stop = 1; }

void send_text(int fd, std::string_view text) { send(fd, text.data(), text.size(), MSG_NOSIGNAL); }

// The request head (through its blank line), read without consuming anything after it,
// so that a tunnel POST's body stays in the socket for the stream server. "" on failure.
std::string read_head(int fd)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHeadDeadlineMs);
    std::string peeked(kHeadMax, '\0');
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0)
            return "";
        ssize_t n = recv(fd, peeked.data(), peeked.size(), MSG_PEEK);
        if (n <= 0)
            return "";
        std::size_t end = std::string_view(peeked.data(), static_cast<std::size_t>(n)).find("\r\n\r\n");
        if (end != std::string_view::npos) {
            std::string head(end + 4, '\0');
            if (recv(fd, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
                return "";
            return head;
        }
        if (static_cast<std::size_t>(n) == peeked.size())
            return "";
        usleep(10 * 1000); // the rest of the head is still on its way
    }
}

// The part of a tunnel POST's body that already arrived, in whole base64 groups.
std::string take_body(int fd)
{
    char buf[kBodyPeek];
    ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n <= 0)
        return "";
    std::size_t whole = web_base64_prefix(std::string_view(buf, static_cast<std::size_t>(n)));
    std::string body(whole, '\0');
    if (whole > 0 && recv(fd, body.data(), whole, 0) != static_cast<ssize_t>(whole))
        return "";
    return body;
}

// The talk-back and event pages: the 401 answer closes, an accepted request keeps its
// connection until the client goes.
void serve_live_page(int fd, const std::string &head, const std::string &target, CgiPages *pages, EventHub *events)
{
    if (std::string refusal = pages->Refusal(head); !refusal.empty()) {
        send_text(fd, refusal);
    } else if (web_is_talkback_target(target)) {
        send_text(fd, "HTTP/1.1 200 OK\r\n\r\n");
        serve_talkback(fd);
    } else {
        events->Listen(fd, "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nConnection: close\r\n\r\n");
    }
    close(fd);
}

void serve(int fd, std::string handover_path, CgiPages *pages, EventHub *events)
{
    std::string head = read_head(fd);
    WebRequest request = web_parse_request(head);
    if (request.cookie.empty() && (web_is_talkback_target(request.target) || web_is_event_target(request.target))) {
        serve_live_page(fd, head, request.target, pages, events);
        return;
    }
    std::string payload;
    switch (request.kind) {
    case WebRequestKind::TunnelGet:
        payload = web_tunnel_get_payload(request);
        break;
    case WebRequestKind::TunnelPost:
        payload = web_tunnel_post_payload(request, take_body(fd));
        break;
    case WebRequestKind::Push:
        payload = web_push_payload(head);
        break;
    case WebRequestKind::Cgi:
        send_text(fd, pages->Answer(head));
        close(fd);
        return;
    case WebRequestKind::Other:
        if (!head.empty())
            send_text(fd, "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
        close(fd);
        return;
    }
    if (web_hand_over(handover_path, fd, payload) != 0) {
        std::fprintf(stderr, "web-frontend: hand-over to %s failed: %s\n", handover_path.c_str(), std::strerror(errno));
        send_text(fd, "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    } else {
        // The tunnel's GET is answered only once it is handed over: the client opens the
        // POST half on this answer, and the POST's hand-over must reach the stream server
        // after the GET's (it is joined to the GET by its cookie).
        if (request.kind == WebRequestKind::TunnelGet)
            send_text(fd, kTunnelGetReply);
        std::printf("web-frontend: handed over %s %s\n", request.method.c_str(), request.target.c_str());
        std::fflush(stdout);
    }
    close(fd); // the stream server holds its own copy now
}

} // namespace

int main(int argc, char **argv)
{
    int port = 0;
    CgiAuth auth = CgiAuth::Digest;
    bool usage_error = false;
    int option;
    while ((option = getopt(argc, argv, "p:a:")) != -1) {
        if (option == 'p')
            port = std::atoi(optarg);
        else if (option == 'a' && std::strcmp(optarg, "digest") == 0)
            auth = CgiAuth::Digest;
        else if (option == 'a' && std::strcmp(optarg, "basic") == 0)
            auth = CgiAuth::Basic;
        else if (option == 'a' && std::strcmp(optarg, "off") == 0)
            auth = CgiAuth::Off;
        else
            usage_error = true;
    }
    if (usage_error || port <= 0 || port > 65535) {
        std::fprintf(stderr, "usage: web-frontend -p PORT [-a digest|basic|off]\n");
        return 2;
    }
    CgiPages pages(auth);
    struct sigaction action{};
    action.sa_handler = on_stop;
    sigaction(SIGTERM, &action, nullptr);
    sigaction(SIGINT, &action, nullptr);
    signal(SIGPIPE, SIG_IGN);

    int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_ANY);
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 16) != 0) {
        std::fprintf(stderr, "web-frontend: cannot listen on port %d: %s\n", port, std::strerror(errno));
        return 1;
    }
    std::string handover_path = camera_socket_path("/tmp/unicast");
    EventHub events;
    // The event control socket is bound before the line below: a trigger sent on seeing it
    // waits in the socket instead of being lost.
    const std::string event_path = camera_socket_path("/tmp/eventcgi.sck");
    const int event_sock = EventHub::Open(event_path);
    std::thread event_thread([&] {
        if (event_sock >= 0)
            events.Serve(event_sock, event_path, g_stop_events);
    });
    std::printf("web-frontend: listening on port %d, handing over to %s\n", port, handover_path.c_str());
    std::fflush(stdout);
    while (!g_stop) {
        pollfd p{listener, POLLIN, 0};
        if (poll(&p, 1, 500) <= 0)
            continue;
        int fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0)
            std::thread(serve, fd, handover_path, &pages, &events).detach();
    }
    g_stop_events = 1;
    event_thread.join();
    close(listener);
    return 0;
}
