/*
 * Collects the bytes of one request and tells from the first four whether a frame header precedes
 * the text. Only the raw bytes are stored, and framing, length and completeness are worked out
 * from them at each call. A reader asks wanted(), passes what it read to feed() until complete()
 * holds, and then takes text().
 */
#include "request_intake.h"

#include "ipc_frame_header.h"

#include <algorithm>
#include <cstring>

namespace {

std::string up_to_nul(std::string_view bytes)
{
    bytes = bytes.substr(0, std::min(bytes.size(), kRequestMax));
    return std::string(bytes.substr(0, bytes.find('\0')));
}

// Byte i of the magic, lowest first: F1, DE, BC, 1A.
uint8_t magic_byte(std::size_t i) { return static_cast<uint8_t>(kIpcFrameMagic >> (8 * i)); }

} // namespace

// Also true for an empty buffer, as no byte has contradicted the magic yet.
bool RequestIntake::may_still_be_framed() const
{
    for (std::size_t i = 0; i < std::min<std::size_t>(raw_.size(), 4); ++i) {
        if (static_cast<uint8_t>(raw_[i]) != magic_byte(i))
            return false;
    }
    return true;
}

bool RequestIntake::framed() const { return raw_.size() >= 4 && may_still_be_framed(); }

// Needs the whole header in raw_, which both callers check first.
std::size_t RequestIntake::frame_payload_wanted() const
{
    IpcFrameHeader header{};
    std::span<const uint8_t, kIpcFrameHeaderSize> bytes(reinterpret_cast<const uint8_t *>(raw_.data()),
                                                        kIpcFrameHeaderSize);
    ipc_frame_header_decode(bytes, &header);
    return std::min<std::size_t>(header.length, kRequestMax);
}

std::size_t RequestIntake::wanted() const
{
    if (complete())
        return 0;
    if (may_still_be_framed()) {
        if (raw_.size() < kIpcFrameHeaderSize)
            return kIpcFrameHeaderSize - raw_.size();
        // Cannot wrap: complete() was false, so the payload is still shorter than wanted.
        return kIpcFrameHeaderSize + frame_payload_wanted() - raw_.size();
    }
    return kRequestMax - raw_.size();
}

void RequestIntake::feed(std::span<const uint8_t> bytes)
{
    // The probe decides how much more the request takes, so take in steps.
    while (!bytes.empty() && wanted() > 0) {
        // 600 plain bytes without a NUL are taken as 12, then 499; the rest is dropped.
        std::size_t take = std::min(bytes.size(), wanted());
        raw_.append(reinterpret_cast<const char *>(bytes.data()), take);
        bytes = bytes.subspan(take);
    }
}

bool RequestIntake::complete() const
{
    if (framed()) {
        if (raw_.size() < kIpcFrameHeaderSize)
            return false;
        std::string_view payload = std::string_view(raw_).substr(kIpcFrameHeaderSize);
        return payload.size() >= frame_payload_wanted() || payload.find('\0') != std::string_view::npos;
    }
    if (may_still_be_framed())
        return false; // fewer than 4 bytes, all of them the frame's magic so far
    return raw_.size() >= kRequestMax || raw_.find('\0') != std::string::npos;
}

std::string RequestIntake::text() const
{
    if (framed() && raw_.size() >= kIpcFrameHeaderSize)
        return up_to_nul(std::string_view(raw_).substr(kIpcFrameHeaderSize));
    return up_to_nul(raw_);
}
