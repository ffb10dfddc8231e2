// Assembles one request of a connection from the bytes as they arrive: either a plain
// text, or a text behind the 12-byte frame header (magic 0x1ABCDEF1, a word, the payload
// length). A request is at most 511 bytes; what a frame announces beyond that is not read.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

inline constexpr std::size_t kRequestMax = 511;

class RequestIntake {
public:
    // How many more bytes the request may take (0 once it is complete).
    std::size_t wanted() const;
    // Appends what arrived; bytes beyond the request are not kept.
    void feed(std::span<const uint8_t> bytes);
    // True when the request is whole: its NUL arrived, a frame's payload is in, or the
    // 511-byte bound is reached.
    bool complete() const;
    bool empty() const { return raw_.empty(); }
    // The request text (up to its first NUL, at most 511 bytes).
    std::string text() const;

private:
    bool framed() const;
    bool may_still_be_framed() const;
    std::size_t frame_payload_wanted() const;

    std::string raw_;
};
