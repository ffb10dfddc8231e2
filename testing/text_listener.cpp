/*
 * Reads one client at a time on a background thread and stores what each sent. The constructor
 * binds and listens before it starts the thread, and the destructor stops and joins the thread
 * before it closes the descriptor that the thread polls. The thread appends to the list under a
 * mutex, and the readers copy from the list under the same one.
 */
#include "text_listener.h"

#include <cstdio>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace testing_support {

TextListener::TextListener(const std::string &path) : path_(path)
{
    fd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    // A socket file left over at the path would make bind fail.
    unlink(path.c_str());
    if (bind(fd_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(fd_, 64) != 0)
        std::fprintf(stderr, "cannot listen on %s\n", path.c_str());
    thread_ = std::thread([this] { loop(); });
}

TextListener::~TextListener()
{
    stop_ = true;
    thread_.join();
    close(fd_);
    unlink(path_.c_str());
}

std::vector<TextListener::Text> TextListener::texts() const
{
    std::lock_guard lock(mutex_);
    return texts_;
}

std::string TextListener::joined() const
{
    std::lock_guard lock(mutex_);
    std::string out;
    for (const Text &t : texts_)
        out += t.text + "\n";
    return out;
}

void TextListener::loop()
{
    while (!stop_) {
        // The 50 ms timeout lets an idle loop look at stop_ again, or the destructor's join would
        // wait for the next client.
        pollfd p{fd_, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0)
            continue;
        int client = accept(fd_, nullptr, nullptr);
        if (client < 0)
            continue;
        // A sender ends its text with a NUL or by closing; one that stalls is cut off.
        std::string text;
        char buf[1024];
        pollfd c{client, POLLIN, 0};
        // The 2000 ms limit applies to each wait, so a slow sender that keeps sending is not cut
        // off.
        while (poll(&c, 1, 2000) > 0) {
            ssize_t n = recv(client, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            text.append(buf, static_cast<std::size_t>(n));
            if (text.find('\0') != std::string::npos)
                break;
        }
        Clock::time_point at = Clock::now();
        close(client);
        std::lock_guard lock(mutex_);
        // Without a NUL, find gives npos and substr keeps the whole text.
        texts_.push_back({at, text.substr(0, text.find('\0'))});
    }
}

} // namespace testing_support
