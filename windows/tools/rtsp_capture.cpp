// rtsp-capture HOST PORT PATH SECONDS REPLY CAPTURE: runs the SDK's RTSP dialogue over TCP
// (OPTIONS, DESCRIBE, SETUP of each track, PLAY), writes the DESCRIBE reply to REPLY and
// the interleaved bytes that follow PLAY for SECONDS to CAPTURE, then tears down. Test
// support for the frame assembly: the captures feed vexa-rtp-frames.
#include "media_socket.h"
#include "rtsp_dialogue.h"
#include "system.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <string>

namespace {

using vexa::net::NativeSocket;

// One reply: the header block and as many body bytes as Content-Length names.
bool read_reply(NativeSocket socket, std::string &reply, std::uint32_t limit_ms = 10000)
{
    std::uint32_t started = vexa::tick_count_ms();
    reply.clear();
    char chunk[4096];
    for (;;) {
        std::size_t end = reply.find("\r\n\r\n");
        if (end != std::string::npos) {
            std::size_t body = 0;
            std::size_t at = reply.find("Content-Length:");
            if (at != std::string::npos && at < end)
                body = std::strtoul(reply.c_str() + at + 15, nullptr, 10);
            if (reply.size() >= end + 4 + body)
                return true;
        }
        if (vexa::tick_count_ms() - started > limit_ms)
            return false;
        if (vexa::net::WaitSocket(socket, true, false, 500) <= 0)
            continue;
        long got = vexa::net::ReceiveSome(socket, chunk, sizeof chunk);
        if (got == 0 || got == -1)
            return false;
        if (got > 0)
            reply.append(chunk, static_cast<std::size_t>(got));
    }
}

// Sends `type`, reads its reply and parses it; the reply text stays in `reply`.
int transact(CHandSharkingCenter &center, CReceiverState &receiver, NativeSocket socket, int type, std::string &reply)
{
    if (center.SendRequest(socket, type, 0, 0) != 1 || !read_reply(socket, reply))
        return 0;
    std::string buffer = reply;
    int length = static_cast<int>(buffer.size());
    int result = center.ParseReply(buffer.data(), &length, type, receiver);
    if (type == kRtspPlay)
        reply = reply.substr(reply.find("\r\n\r\n") + 4); // media that came with it
    return result;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 7) {
        std::cerr << "usage: rtsp-capture HOST PORT PATH SECONDS REPLY CAPTURE\n";
        return 1;
    }
    vexa::net::Startup();
    SDK_NetworkInfo network{};
    std::snprintf(network.host, sizeof network.host, "%s", argv[1]);
    std::snprintf(network.streamPath, sizeof network.streamPath, "%s", argv[3]);
    network.rtspPort = std::atoi(argv[2]);
    std::string host_port = std::string(argv[1]) + ":" + argv[2];
    std::uint32_t address = 0;
    if (!vexa::net::ParseIpv4(argv[1], address)) {
        std::cerr << "rtsp-capture: not an IPv4 address: " << argv[1] << "\n";
        return 1;
    }
    CHandSharkingCenter center;
    center.network = &network;
    CReceiverState receiver;
    NativeSocket socket = vexa::net::CreateSocket({.tcp = true, .bind = true});
    if (vexa::net::ConnectWithTimeout(socket, address, network.rtspPort) != 1) {
        std::cerr << "rtsp-capture: cannot connect to " << host_port << "\n";
        return 1;
    }
    std::string reply;
    bool ok = transact(center, receiver, socket, kRtspOptions, reply) == 1 &&
              transact(center, receiver, socket, kRtspDescribe, reply) == 1;
    if (ok)
        std::ofstream(argv[5], std::ios::binary) << reply;
    ok = ok && transact(center, receiver, socket, kRtspSetupFirst, reply) == 1;
    if (ok && receiver.description.audioCodec != SDK_CODEC_NO_AUDIO)
        ok = transact(center, receiver, socket, kRtspSetupSecond, reply) == 1;
    ok = ok && transact(center, receiver, socket, kRtspPlay, reply) == 1;
    if (!ok) {
        std::cerr << "rtsp-capture: the dialogue failed; last reply:\n" << reply << "\n";
        vexa::net::CloseSocketGracefully(socket, true);
        return 1;
    }
    std::ofstream capture(argv[6], std::ios::binary);
    capture << reply;
    std::uint32_t started = vexa::tick_count_ms(), limit = static_cast<std::uint32_t>(std::atoi(argv[4])) * 1000;
    char chunk[65536];
    while (vexa::tick_count_ms() - started < limit) {
        if (vexa::net::WaitSocket(socket, true, false, 200) <= 0)
            continue;
        long got = vexa::net::ReceiveSome(socket, chunk, sizeof chunk);
        if (got == 0 || got == -1)
            break;
        if (got > 0)
            capture.write(chunk, got);
    }
    center.SendRequest(socket, kRtspTeardown, 0, 0);
    vexa::net::CloseSocketGracefully(socket, true);
    return capture ? 0 : 1;
}
