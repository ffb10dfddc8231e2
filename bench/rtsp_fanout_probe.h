// A plain blocking RTSP connection of the fan-out benchmark's own, for timing single
// requests beside the viewers: OPTIONS, and GET_PARAMETER in a session set up over TCP
// (set up, never played, so that no media comes on it).
#pragma once

#include "fanout_client.h"

#include <cstdint>
#include <string>

namespace fanout {

class RequestProbe {
public:
    // Connects to the server on loopback and sets up a session of `url` + `track`.
    bool open(int port, const std::string &url, const std::string &track);
    // Round trip of one request (OPTIONS, or GET_PARAMETER in the session) in
    // microseconds, from the send to the whole reply; -1 on failure.
    int64_t round_trip(const char *method);

private:
    int exchange(const char *method, const std::string &url, const std::string &headers, std::string &reply);

    Fd fd_;
    std::string url_, session_;
    int cseq_ = 0;
    std::string input_;
};

} // namespace fanout
