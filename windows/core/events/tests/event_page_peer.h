// A server of the camera's event page for tests, started as a child process: it prints its
// port and control port, then serves; each line written to the control port goes out to the
// listening clients ("CLOSE" drops them, "COUNT" counts connections, "QUIT" ends it).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

class EventPagePeer {
public:
    explicit EventPagePeer(const std::string &command)
    {
        pipe_ = popen(command.c_str(), "r");
        if (pipe_ == nullptr || std::fscanf(pipe_, "%d %d", &port, &controlPort) != 2)
            return;
        control_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<std::uint16_t>(controlPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (connect(control_, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0) {
            close(control_);
            control_ = -1;
        }
    }
    ~EventPagePeer()
    {
        if (control_ >= 0) {
            Write("QUIT");
            close(control_);
        }
        if (pipe_ != nullptr)
            pclose(pipe_);
    }
    // Passes one line on to the listening clients and waits for the peer's acknowledgement.
    bool Write(const std::string &line)
    {
        std::string text = line + "\n";
        if (send(control_, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
            return false;
        if (line == "QUIT")
            return true;
        char ack[3];
        return recv(control_, ack, sizeof ack, MSG_WAITALL) == 3;
    }
    bool Ready() const { return control_ >= 0; }
    // Connections the peer has accepted so far.
    int Accepted()
    {
        char count[3] = {};
        if (send(control_, "COUNT\n", 6, 0) != 6 || recv(control_, count, sizeof count, MSG_WAITALL) != 3)
            return -1;
        return (count[0] - '0') * 10 + (count[1] - '0');
    }

    int port = 0;
    int controlPort = 0;

private:
    FILE *pipe_ = nullptr;
    int control_ = -1;
};
