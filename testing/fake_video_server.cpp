/*
 * Serves a Unix socket with one acceptor thread and one worker thread per connection. A worker
 * copies the script, records the request, answers in the form the script selects, then alternates
 * between taking control words and sending generated frames. mutex_ guards the script, the
 * recorded requests and words, and the descriptor list; the counters and the stop flag are
 * atomics. A descriptor leaves fds_ before it is closed, so drop_connections cannot shut down a
 * number that has been reused.
 */
#include "fake_video_server.h"

#include "media_packet_header.h"

#include <algorithm>
#include <cstring>
#include <string_view>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

constexpr uint8_t kCodecBlock[] = {3, 0, 0, 0, 0x67, 1, 2, 2, 0, 0, 0, 0x68, 3};

// poll also counts a hang-up or an error, so a closed connection is readable too and the caller's
// recv finds out.
bool readable(int fd, int timeout_ms)
{
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) > 0;
}

std::string frame_bytes(uint32_t number, bool key, uint32_t seconds, const FakeVideoScript &script, uint32_t codec = 33)
{
    // Start code, NAL header and frame number take 4 + 1 + 4 = 9 bytes, so the H.264 form needs a
    // larger size. Otherwise the plain payload is used.
    const bool h264 = !script.audio && script.h264_size > 9;
    uint32_t size = script.audio ? 160 : h264 ? static_cast<uint32_t>(script.h264_size) : kFakeFrameSize;
    MediaPacketHeader h{};
    h.magic = static_cast<int>(number) == script.broken_at ? 0x1234 : kMediaPacketMagic;
    h.codec_id = script.audio ? 55 : codec;
    h.width = 1280;
    h.height = 720;
    h.fps = 25;
    h.key_frame = key ? 1 : 0;
    h.seconds = seconds;
    // 25 frames share one second at 40000 microseconds each: frame 24 gives 960000 and frame 25
    // starts again at 0.
    h.microseconds = (number % 25) * 40000;
    h.sequence = number;
    // Only the announced size changes, so a test can make the header disagree with the bytes that
    // follow.
    h.payload_size = script.announce_size >= 0 ? static_cast<uint32_t>(script.announce_size) : size;
    uint8_t raw[kMediaPacketHeaderSize];
    media_packet_header_encode(h, raw);
    std::string bytes(reinterpret_cast<char *>(raw), sizeof raw);
    if (h264) {
        std::string slice(size, static_cast<char>(fake_h264_fill(number)));
        const char head[] = {0, 0, 0, 1, static_cast<char>(key ? 0x65 : 0x41)};
        std::memcpy(slice.data(), head, sizeof head);
        std::memcpy(slice.data() + 5, &number, 4);
        return bytes + slice;
    }
    std::string payload(size, static_cast<char>(number * 7));
    std::memcpy(payload.data(), &number, 4);
    payload[4] = key ? 1 : 0;
    return bytes + payload;
}

// The recorder's requests end with a NUL (audio) or a blank (stream and snapshot).
std::size_t recorder_request_length(std::string_view chunk)
{
    // The explicit length 2 is needed because the set begins with a NUL, which would otherwise end
    // it at once. The terminator found counts as part of the request.
    std::size_t end = chunk.find_first_of(std::string_view("\0 ", 2));
    return end == std::string_view::npos ? chunk.size() : end + 1;
}

} // namespace

FakeVideoServer::FakeVideoServer(std::string path) : path_(std::move(path))
{
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most one byte less than the field is copied into a zeroed address, so the path stays
    // NUL-terminated.
    std::memcpy(address.sun_path, path_.data(), std::min(path_.size(), sizeof address.sun_path - 1));
    // bind fails on an existing file, so one left by an earlier run has to go first.
    unlink(path_.c_str());
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // If either call fails no acceptor thread exists, which is why the destructor asks joinable.
    if (bind(listener_, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(listener_, 8) == 0)
        acceptor_ = std::thread([this] { accept_loop(); });
}

FakeVideoServer::~FakeVideoServer()
{
    // The acceptor is joined first, so no connection or worker can be added while the existing
    // ones are shut down and joined. The shutdown wakes workers that are waiting for input.
    stop_ = true;
    if (acceptor_.joinable())
        acceptor_.join();
    drop_connections();
    for (auto &worker : workers_)
        worker.join();
    close(listener_);
    unlink(path_.c_str());
}

void FakeVideoServer::set_script(const FakeVideoScript &script)
{
    std::lock_guard<std::mutex> lock(mutex_);
    script_ = script;
}

void FakeVideoServer::drop_connections()
{
    std::lock_guard<std::mutex> lock(mutex_);
    // shutdown ends the connection but leaves the descriptor to its worker, which sees the end of
    // input and closes it. The open count therefore falls a little later.
    for (int fd : fds_)
        shutdown(fd, SHUT_RDWR);
}

std::vector<std::string> FakeVideoServer::requests() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return requests_;
}

std::vector<std::string> FakeVideoServer::words() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return words_;
}

void FakeVideoServer::accept_loop()
{
    while (!stop_) {
        // The short wait lets the loop notice stop_ within about 50 ms when nobody connects.
        if (!readable(listener_, 50))
            continue;
        int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        ++connections;
        // Counted and listed before the worker starts, so its decrement and its removal from fds_
        // cannot come first.
        ++open;
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.push_back(fd);
        workers_.emplace_back([this, fd] { serve(fd); });
    }
}

void FakeVideoServer::serve(int fd)
{
    FakeVideoScript script;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The copy lasts for the whole connection; a later set_script affects only workers that
        // have not reached this point.
        script = script_;
    }
    char buf[2048];
    ssize_t n = readable(fd, 5000) ? recv(fd, buf, sizeof buf - 1, 0) : -1;
    bool recorder_form = !script.codec_text.empty() || script.audio;
    // The recorder sends its control words without waiting for an answer, so they may
    // share a read with the request: split them off at the request's end.
    std::string early;
    if (n > 0) {
        std::size_t length = recorder_form ? recorder_request_length(std::string_view(buf, static_cast<std::size_t>(n)))
                                           : static_cast<std::size_t>(n);
        early.assign(buf + length, static_cast<std::size_t>(n) - length);
        n = static_cast<ssize_t>(length);
        std::lock_guard<std::mutex> lock(mutex_);
        requests_.emplace_back(buf, length);
    }
    bool answer = n > 0 && script.reply == FakeVideoScript::Answer;
    if (answer && recorder_form && std::string_view(buf, static_cast<std::size_t>(n)).find("<single>1</single>") !=
                                       std::string_view::npos) {
        // One JPEG picture (codec 10, key, sequence 0) after the reply, then the connection
        // closes.
        FakeVideoScript jpeg = script;
        // With audio off, frame_bytes uses the codec it is given and the video size. Clearing
        // broken_at keeps the magic right even if the script breaks frame 0.
        jpeg.audio = false;
        jpeg.broken_at = -1;
        // The request is not silent: like the video daemon, answer the codec reply first,
        // "none" for a codec without configuration bytes.
        std::string picture = "none" + frame_bytes(0, true, 1000, jpeg, 10);
        send(fd, picture.data(), picture.size(), MSG_NOSIGNAL);
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
        close(fd);
        --open;
        return;
    }
    if (answer && !recorder_form)
        send(fd, kCodecBlock, sizeof kCodecBlock, MSG_NOSIGNAL);
    // Refuse skips the loop and closes without a reply. Silent still enters it and takes control
    // words.
    bool started = false, quit = !answer && script.reply == FakeVideoScript::Refuse;
    bool force_key = false;
    uint32_t number = 0;
    uint32_t seconds = 1000;
    while (!quit && !stop_) {
        // This wait is also the frame clock: a time-out means a frame may be due, while input is
        // handled first and starts the wait anew.
        if (!early.empty() || readable(fd, script.frame_gap_ms)) {
            std::string text = std::move(early);
            // A moved-from string has no specified content, so it is cleared to keep the same
            // words from being handled twice.
            early.clear();
            if (text.empty()) {
                ssize_t got = recv(fd, buf, sizeof buf - 1, 0);
                if (got <= 0)
                    break;
                text.assign(buf, static_cast<std::size_t>(got));
            }
            // One chunk may hold several words ("IFRAMESTART"): each is noted in order.
            if (!script.codec_text.empty() && text.find("CODEC") != std::string::npos)
                send(fd, script.codec_text.c_str(), script.codec_text.size() + 1, MSG_NOSIGNAL);
            static const std::vector<const char *> stream_words = {"IFRAME", "START", "QUIT"};
            static const std::vector<const char *> recorder_words = {"START", "STOP", "QUIT", "CODEC"};
            for (const char *word : recorder_form ? recorder_words : stream_words) {
                for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
                    std::lock_guard<std::mutex> lock(mutex_);
                    words_.emplace_back(word);
                }
            }
            if (text.find("QUIT") != std::string::npos) {
                ++quits;
                quit = true;
            }
            if (text.find("IFRAME") != std::string::npos) {
                ++iframes;
                force_key = true;
            }
            if (text.find("START") != std::string::npos)
                started = true;
            if (recorder_form && text.find("STOP") != std::string::npos)
                started = false;
            continue;
        }
        if (!started || !script.send_frames)
            continue;
        // number counts the frames already sent: with close_after 3, frames 0, 1 and 2 go out and
        // the connection then ends.
        if (script.close_after >= 0 && static_cast<int>(number) >= script.close_after)
            break;
        // With seconds {500}, frames 0 to 24 carry 500 and frame 25 carries 501. With an empty
        // list the count starts at 1000.
        if (number < script.seconds.size())
            seconds = script.seconds[number];
        else if (number % 25 == 0 && number > 0)
            ++seconds;
        // An interval of 10 makes frames 0, 10 and 20 key frames. IFRAME adds one at the next
        // frame without shifting that rhythm. The interval must not be 0, since it divides.
        bool key = force_key || number % static_cast<uint32_t>(script.key_interval) == 0;
        force_key = false;
        std::string bytes = frame_bytes(number++, key || script.audio, seconds, script);
        // After a partial frame the reader would be out of step, so the connection ends.
        // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would kill the
        // test.
        if (send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(bytes.size()))
            break;
    }
    // A Silent connection that left the loop without QUIT stays open until the peer sends
    // something or hangs up, or the server stops.
    if (script.reply == FakeVideoScript::Silent && !quit) {
        while (!stop_ && !readable(fd, 50)) {
        }
    }
    {
        std::lock_guard<std::mutex> lock(mutex_);
        fds_.erase(std::remove(fds_.begin(), fds_.end(), fd), fds_.end());
    }
    close(fd);
    // Lowered last, so a test that sees the count fall knows the descriptor is already closed.
    --open;
}
