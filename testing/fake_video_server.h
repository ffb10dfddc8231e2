// A stand-in for the video command socket (and, in its audio form, the audio daemon's
// socket) in the tests: a real Unix socket server. It reads a request, answers the codec
// reply, and after "START" sends MediaPacketHeader frames (a key frame every few frames
// and right after "IFRAME") until "QUIT" or the connection ends. Its behaviour per
// connection is set by the test, and it counts what it sees.
//
// Forms: the stream server's (a binary codec block right after the request), the
// recorder's (`codec_text` set: a silent request, the text answered to "CODEC"; a request
// with "<single>1</single>" gets one JPEG picture and the connection closes) and the
// audio daemon's (`audio`: no reply, 160-byte key frames every 20 ms).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

struct FakeVideoScript {
    enum Reply { Answer, Refuse, Silent } reply = Answer;
    int key_interval = 10;
    int frame_gap_ms = 20;
    int close_after = -1; // frames sent before the server closes the connection; -1 never
    // Seconds of the time stamps, frame by frame; when shorter than the stream the last
    // value goes on increasing by one per 25 frames.
    std::vector<uint32_t> seconds;
    std::string codec_text; // recorder form: the answer to "CODEC" (sent with its NUL)
    bool audio = false;     // audio daemon form
    bool send_frames = true; // false: accepts, takes "START" and stays silent
    int broken_at = -1;      // frame number sent with a wrong magic
    int64_t announce_size = -1; // payload_size written in every header (the payload stays as it is)
    // > 0: each video frame is one H.264 slice of this many bytes (fake_h264_frame) instead
    // of the plain payload below.
    int h264_size = 0;
};

// Payload of frame n: the frame number (little-endian, 4 bytes), the key flag, then a
// fill byte derived from n, 200 bytes in all.
inline constexpr int kFakeFrameSize = 200;

// The H.264 form of frame n (FakeVideoScript::h264_size): a 4-byte start code, the NAL
// header (an IDR slice for a key frame, a non-IDR slice otherwise), the frame number
// (little-endian, 4 bytes), then fill bytes fake_h264_fill(n), which are never 0 or 1, so
// that no start code appears inside and no zero byte ends the slice.
inline uint8_t fake_h264_fill(uint32_t number) { return static_cast<uint8_t>((number * 7) | 0x80); }

class FakeVideoServer {
public:
    explicit FakeVideoServer(std::string path);
    ~FakeVideoServer(); // stops and closes every connection

    void set_script(const FakeVideoScript &script);
    const std::string &path() const { return path_; }
    // Closes every open stream connection (the video side going away).
    void drop_connections();

    std::atomic<int> connections{0}; // accepted so far
    std::atomic<int> open{0};        // still open
    std::atomic<int> quits{0};
    std::atomic<int> iframes{0};
    std::vector<std::string> requests() const;
    // Control words of every connection in arrival order ("IFRAME", "START", "QUIT").
    std::vector<std::string> words() const;

private:
    void accept_loop();
    void serve(int fd);

    std::string path_;
    int listener_ = -1;
    std::atomic<bool> stop_{false};
    std::thread acceptor_;
    mutable std::mutex mutex_;
    FakeVideoScript script_;
    std::vector<std::string> requests_;
    std::vector<std::string> words_;
    std::vector<int> fds_;
    std::vector<std::thread> workers_;
};
