// The web front end's two pages that keep their connection open:
//  - "/cgi-bin/transmit.cgi" (POST): the camera's loudspeaker input. The endless body is
//    decoded with the codec "/etc/device.conf" announces ("AudioOutput.A0.Codec.Type":
//    alaw, ulaw, else big-endian 16-bit PCM) and stored as an 8 kHz 16-bit mono WAV
//    "/var/talkback/<n>.wav", its header completed when the connection ends.
//  - "/cgi-bin/event.cgi?get=event_status&response=trigger" (GET): an answer without a
//    length that stays open; every line sent as a datagram to "/tmp/eventcgi.sck" (one or
//    more lines, such as "M1_0:/" or "I2:\") goes on with CR LF to every listening client.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

bool web_is_talkback_target(std::string_view target);
bool web_is_event_target(std::string_view target);

// 16-bit samples for the received bytes in the announced codec; `carry` keeps an odd byte
// of PCM between calls.
std::vector<std::int16_t> talkback_decode(std::string_view codec, std::span<const std::uint8_t> bytes,
                                          std::vector<std::uint8_t> &carry);
// The 44-byte header of an 8 kHz 16-bit mono WAV holding `dataBytes` bytes of samples.
std::string wav_header(std::uint32_t dataBytes);

// Receives the body of an accepted talk-back POST on `fd` until the peer closes.
void serve_talkback(int fd);

class EventHub {
public:
    // Binds the control socket and passes its lines on until `stop` is set.
    void Run(const std::string &socketPath, const std::atomic<int> &stop);
    // The two halves of Run, for a caller that announces itself in between: a line sent
    // once the socket is bound waits in it. Open gives -1 (with a message) when it cannot.
    static int Open(const std::string &socketPath);
    void Serve(int sock, const std::string &socketPath, const std::atomic<int> &stop);
    // Sends `answer` on `fd` and holds it as a listener until its peer closes. The answer
    // and the joining are one step for the lines passed on, so a client that has the
    // answer gets every line sent after it (it starts sending triggers on seeing it).
    void Listen(int fd, std::string_view answer);

private:
    void Broadcast(std::string_view lines);

    std::mutex mutex_;
    std::set<int> clients_;
};
