/*
 * Binds one transport to one frame buffer and passes the worker's calls between them. Create picks
 * the transport from the network record, Connect lets it run the dialogue, and during that
 * dialogue the transport calls back SetHandSharkingData with the stream's description. GetFrame
 * then moves one RTP packet per call from the transport into the frame buffer.
 */
#include "stream_receiver.h"

#include "datagram.h"
#include "media_socket.h"
#include "receiver_tcp.h"
#include "receiver_udp.h"

#include <cstring>

int CIReceiver::Wait(vexa::net::NativeSocket socket, bool readable, bool writable, int milliseconds)
{
    if (Interrupted())
        return -1;
    // Being woken is folded into -1, so callers treat an interrupt like a socket error.
    int ready = vexa::net::WaitSocketOrWake(socket, readable, writable, milliseconds, wake_.Socket());
    return ready == vexa::net::kWoken ? -1 : ready;
}

bool CIReceiver::Pause(int milliseconds)
{
    vexa::net::NativeSocket wake = wake_.Socket();
    // Without a wake socket the sleep can't be cut short, so an interrupt is noticed only once it
    // ends.
    if (wake == vexa::net::kNoSocket) {
        vexa::sleep_ms(static_cast<std::uint32_t>(milliseconds));
        return !Interrupted();
    }
    // A result of 0 would be the index of the readable wake socket, which means interrupted; -1
    // lets the pause count as completed.
    return !Interrupted() && vexa::net::WaitAnyReadable(&wake, 1, milliseconds) == -1;
}

std::unique_ptr<CStreamReceiver> CStreamReceiver::Create(SDK_NetworkInfo *network)
{
    if (network == nullptr)
        return nullptr;
    std::unique_ptr<CIReceiver> transport;
    if (network->transport == 1 || network->multicast == 1) {
        transport = std::make_unique<CReceiverUTP>(network->multicast == 1);
        // Written back before the constructor reads it: a record with transport 2 and multicast 1
        // thus connects to rtspPort, not httpPort.
        network->transport = 1;
    } else if (network->transport == 0) {
        transport = std::make_unique<CReceiverTCP>();
    } else if (network->transport == 2) {
        transport = std::make_unique<CReceiverOverHttp>();
    } else {
        return nullptr;
    }
    return std::unique_ptr<CStreamReceiver>(new CStreamReceiver(network, std::move(transport)));
}

CStreamReceiver::CStreamReceiver(SDK_NetworkInfo *network, std::unique_ptr<CIReceiver> transport)
    : transport_(std::move(transport))
{
    vexa::net::Startup();
    // Copies 31 bytes whatever the text's length; the last byte of host_ stays zero and ends the
    // string.
    std::memcpy(host_, network->host, sizeof host_ - 1);
    // Address 0 marks a host that isn't an IPv4 address, and Connect refuses it.
    if (!vexa::net::ParseIpv4(host_, cameraIpv4_))
        cameraIpv4_ = 0;
    cameraPort_ = network->transport == 2 ? network->httpPort : network->rtspPort;
    transport_->dialogue.network = network;
    transport_->dialogue.multicast = network->multicast == 1 ? 1 : 0;
}

CStreamReceiver::~CStreamReceiver()
{
    transport_->Close();
    // Destroyed by hand because members would otherwise outlive this body, and with it the Cleanup
    // call.
    transport_.reset();
    vexa::net::Cleanup();
}

int CStreamReceiver::Connect()
{
    if (cameraIpv4_ == 0 || transport_->Interrupted()) {
        transport_->Close();
        return 0;
    }
    return transport_->Connect(cameraIpv4_, cameraPort_, *this);
}

void CStreamReceiver::Close() { transport_->Close(); }

void CStreamReceiver::Interrupt() { transport_->Interrupt(); }

void CStreamReceiver::SetHandSharkingData(const StreamDescription &description)
{
    frameBuffer_.SetHandSharkingData(description);
    // Close leaves this copy alone, so the text and codecs stay readable until the next successful
    // dialogue replaces it.
    description_ = std::make_unique<StreamDescription>(description);
}

int CStreamReceiver::GetConfigText(char *text)
{
    // A stream without configuration text (JPEG) gets an empty one, never stale bytes.
    text[0] = '\0';
    if (description_ != nullptr && description_->configText[0] != '\0') {
        std::size_t length = strnlen(description_->configText, sizeof description_->configText - 1);
        std::memcpy(text, description_->configText, length);
        text[length] = '\0';
    }
    return 1;
}

int CStreamReceiver::GetFrame(SDK_FrameInfo *frame)
{
    int isVideo = 0, length = 0;
    std::uint8_t *packet = nullptr;
    int *buffered = nullptr;
    int result = transport_->RecvPacket(&isVideo, &packet, &length, &buffered);
    if (result < 0)
        return -1;
    if (result == 0)
        return 0;
    // The frame buffer gets the address of the transport's byte count and lowers it by what it
    // consumes. Most packets don't finish a frame, which is reported as 0.
    return frameBuffer_.SetBufferData(packet, buffered, isVideo, length, frame) == 1 ? 1 : 0;
}

int CStreamReceiver::IsMediaInfoReady()
{
    // A stream without audio has nothing to wait for and counts as done.
    bool audioDone = frameBuffer_.audioCodec == SDK_CODEC_NO_AUDIO || frameBuffer_.audioSeen != 0;
    return frameBuffer_.mediaReady != 0 && frameBuffer_.videoSeen != 0 && audioDone ? 1 : 0;
}

int CStreamReceiver::GetCodecs(int *video, int *audio)
{
    if (description_ != nullptr) {
        *video = description_->videoCodec;
        *audio = description_->audioCodec;
        return 1;
    }
    return transport_->GetCodecs(video, audio);
}
