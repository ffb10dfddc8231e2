/*
 * Serves one audio client on a socket: it collects the request, queues the reply, then sends
 * encoded units of a generated tone at real-time pace. onReadable takes in request bytes and,
 * after the request, control words. onTick applies the timeouts, produces the units that are due
 * and is the one place from which output leaves; nextDeadline tells the caller when it is needed
 * next. Everything to be sent collects in one buffer first. Ending only records a reason; the
 * socket closes when the object is destroyed.
 */
#include "audio_connection.h"

#include "audio_request.h"
#include "cfg.h"
#include "media_packet_header.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr std::size_t kReplyMax = 255;
// Bytes a client may leave unread before it is dropped anyway (far above 2 s of any codec).
constexpr std::size_t kOutLimit = 1 << 20;

// An interrupted call is treated like a full or empty socket: the work is left for the next event
// instead of being repeated at once.
bool would_block(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

std::optional<AudioCodecChoice> read_codec(const std::string &path, int source)
{
    cfg_node *handle = cfg_init(path.c_str());
    if (handle == nullptr)
        return std::nullopt;
    // The choice stays valid after the tree is released, because its name points to a string
    // literal and not into the configuration.
    auto choice = audio_codec_of_source(cfg_find_param_node(handle, "root"), source);
    cfg_deinit(handle);
    return choice;
}

// Bytes (in the kernel's accounting) the client has not read yet.
int unread_in_socket(int fd)
{
    int queued = 0;
    // A failed query counts as nothing unread, so it cannot make a client look stalled.
    return ioctl(fd, SIOCOUTQ, &queued) == 0 ? queued : 0;
}

} // namespace


AudioConnection::AudioConnection(int fd, int number, AudioClock::time_point now)
    : fd_(fd), number_(number), acceptedAt_(now), lastRead_(now)
{
}

AudioConnection::~AudioConnection()
{
    if (fd_ >= 0)
        close(fd_);
}

// Before the request is complete this is the first-byte or the quiet timeout. Later it is the
// earlier of the next unit and the stall limit, or the maximum time point when neither applies. A
// moment in the past means that a tick is already due.
AudioClock::time_point AudioConnection::nextDeadline() const
{
    if (!requestDone_)
        return request_.empty() ? acceptedAt_ + kAudioFirstByteWait : lastByte_ + kAudioRequestQuiet;
    auto next = AudioClock::time_point::max();
    if (started_)
        next = runStart_ + unitDuration_ * runUnits_;
    if (!out_.empty() || queuedAfterFlush_ > 0)
        next = std::min(next, lastRead_ + kAudioStallLimit);
    return next;
}

void AudioConnection::onReadable(const AudioDaemonSettings &settings, AudioClock::time_point now)
{
    char buf[kAudioRequestMax + 1];
    // One byte more than the longest request is accepted, so that its terminator still fits and an
    // overlong request can be told from a full one. The control read size must not exceed the
    // buffer.
    std::size_t room = requestDone_ ? kAudioControlReadMax : kAudioRequestMax + 1 - request_.size();
    ssize_t n = recv(fd_, buf, room, MSG_DONTWAIT);
    if (n < 0 && would_block(errno))
        return;
    if (n <= 0) {
        end(n == 0 ? "closed by the client" : "read failed");
        return;
    }
    std::string_view got(buf, static_cast<std::size_t>(n));
    if (requestDone_) {
        control(got, now);
        return;
    }
    request_.append(got);
    lastByte_ = now;
    if (auto at = audio_request_end(request_)) {
        // Bytes after the terminator already belong to the control stream. They are copied out
        // before the request is cut back.
        std::string rest = request_.substr(*at + 1);
        request_.resize(*at);
        finishRequest(settings, rest);
    } else if (request_.size() > kAudioRequestMax) {
        request_.resize(kAudioRequestMax);
        end("request too long");
    }
}

// Reached either through the terminator or, with no leftover, when the client falls quiet. The
// request is marked done first, so even one that fails here is not taken up again.
void AudioConnection::finishRequest(const AudioDaemonSettings &settings, std::string_view leftover)
{
    requestDone_ = true;
    auto request = audio_request_parse(request_);
    if (!request) {
        end("no asource item");
        return;
    }
    codec_ = read_codec(settings.configPath, request->source);
    if (!codec_) {
        end("source " + std::to_string(request->source) + " has no usable codec");
        return;
    }
    encoder_ = audio_encoder_open(*codec_);
    if (encoder_ == nullptr) {
        end(std::string("cannot open the ") + codec_->name + " encoder");
        return;
    }
    tone_ = std::make_unique<ToneGenerator>(settings.toneHz);
    // For example, 160 samples at 8000 Hz last 20000 microseconds.
    unitDuration_ = std::chrono::microseconds(1000000LL * encoder_->samples_per_frame() / kAudioSampleRate);
    if (!request->silent) {
        char reply[kReplyMax + 1];
        int length = std::snprintf(reply, sizeof reply,
                                   "<Codec>%s</Codec><SampleRate>%d</SampleRate><Channels>1</Channels>"
                                   "<BitRate>%d</BitRate>",
                                   codec_->name, kAudioSampleRate, codec_->bitRate);
        // snprintf returns the length the full text would have had, so it is capped at what the
        // buffer really holds. The NUL added next marks the end of the reply.
        out_.append(reply, static_cast<std::size_t>(std::min<int>(length, kReplyMax)));
        out_.push_back('\0');
    }
    // Handled last, so a start word sent along with the request finds the encoder open and its
    // media queued behind the reply.
    if (!leftover.empty())
        control(leftover, AudioClock::now());
}

// A start during a run changes nothing and keeps the schedule. After a stop, a start begins a new
// run at unit 0. Quit discards the words after it.
void AudioConnection::control(std::string_view text, AudioClock::time_point now)
{
    for (AudioControl word : audio_control_words(text)) {
        if (word == AudioControl::Quit) {
            end("QUIT");
            return;
        }
        if (word == AudioControl::Stop) {
            started_ = false;
        } else if (!started_) {
            started_ = true;
            // Two clocks are noted: this one paces the sending, the wall clock supplies the time
            // stamps.
            runStart_ = now;
            runWallStart_ = std::chrono::system_clock::now();
            runUnits_ = 0;
        }
    }
}

void AudioConnection::appendFrame(const std::vector<uint8_t> &unit, uint32_t frameInRun)
{
    // The stamp follows from the unit's place in the run, not from when it is sent, so a late unit
    // keeps its even spacing: unit 50 of 20 ms is stamped exactly one second after the start.
    auto wall = runWallStart_ + unitDuration_ * frameInRun;
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(wall.time_since_epoch()).count();
    MediaPacketHeader header{};
    header.magic = kMediaPacketMagic;
    header.codec_id = codec_->codec;
    header.key_frame = 1;
    header.seconds = static_cast<uint32_t>(micros / 1000000);
    header.microseconds = static_cast<uint32_t>(micros % 1000000);
    // Runs on across stops and starts, and doubles as the frame count in the summary.
    header.sequence = sequence_++;
    header.payload_size = static_cast<uint32_t>(unit.size());
    std::array<uint8_t, kMediaPacketHeaderSize> bytes{};
    media_packet_header_encode(header, bytes);
    out_.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    out_.append(reinterpret_cast<const char *>(unit.data()), unit.size());
}

// Frame n of a run leaves at the run's start + n frame durations: no drift, and a late
// loop catches up at once.
void AudioConnection::produceDueFrames(AudioClock::time_point now)
{
    std::vector<int16_t> samples(static_cast<std::size_t>(encoder_->samples_per_frame()));
    std::vector<std::vector<uint8_t>> units;
    // With 20 ms units and a tick 65 ms after the start, units 0 to 3 are due and are all made in
    // this call.
    while (started_ && !ended() && now >= runStart_ + unitDuration_ * runUnits_) {
        units.clear();
        // An encoder with look-ahead (AAC) is fed until it completes a unit, so the first
        // unit leaves at the run's start too.
        for (int fed = 0; units.empty() && fed < 4; ++fed) {
            tone_->fill(samples);
            if (!encoder_->encode(samples, units)) {
                end("encoder failed");
                return;
            }
        }
        // Units completed in the same round share one stamp. The run advances by one even if four
        // feeds completed none, so the schedule holds.
        for (const auto &unit : units)
            appendFrame(unit, runUnits_);
        ++runUnits_;
    }
}

// A client that has taken nothing for the stall limit while bytes wait for it is dropped,
// so that it never holds up the others or grows without bound.
void AudioConnection::flush(AudioClock::time_point now)
{
    int queued = unread_in_socket(fd_);
    // Fewer bytes than after the last flush means the client has read some: 5000 then and 3000 now
    // is progress. An empty queue counts too, so a client with nothing to read is never stalled.
    if (queued == 0 || queued < queuedAfterFlush_)
        lastRead_ = now;
    while (!out_.empty()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE could end the whole process.
        ssize_t n = send(fd_, out_.data(), out_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && would_block(errno))
            break;
        if (n <= 0) {
            end("write failed");
            return;
        }
        out_.erase(0, static_cast<std::size_t>(n));
    }
    // Measured again after sending, or the bytes just added would hide the client's progress at
    // the next flush.
    queuedAfterFlush_ = unread_in_socket(fd_);
    bool waiting = queued > 0 || !out_.empty();
    // The size limit also catches a client that reads steadily but too slowly, which the time
    // limit alone would let pass.
    if ((waiting && now - lastRead_ > kAudioStallLimit) || out_.size() > kOutLimit)
        end("client stalled, dropped");
}

// Units are produced before the flush, so they leave in the same tick. Once the connection has
// ended, nothing more is sent, not even output already queued.
void AudioConnection::onTick(const AudioDaemonSettings &settings, AudioClock::time_point now)
{
    if (ended())
        return;
    if (!requestDone_) {
        if (request_.empty() && now - acceptedAt_ >= kAudioFirstByteWait)
            end("no request");
        else if (!request_.empty() && now - lastByte_ >= kAudioRequestQuiet)
            finishRequest(settings, {});
        if (!requestDone_ || ended())
            return;
    }
    if (started_)
        produceDueFrames(now);
    if (!ended())
        flush(now);
}

void AudioConnection::end(std::string reason)
{
    // The first reason stands; later failures are mostly consequences of it.
    if (endReason_.empty())
        endReason_ = std::move(reason);
}

std::string AudioConnection::summary() const
{
    char line[2300];
    // Text longer than the buffer is cut off, and a connection that ended before its codec was
    // chosen shows "none".
    std::snprintf(line, sizeof line, "connection %d: request \"%s\", codec %s, %u frames, ended: %s", number_,
                  request_.c_str(), codec_ ? codec_->name : "none", sequence_, endReason_.c_str());
    return line;
}
