// The dialogue's reading of a session description over any text; the first byte picks the
// transport.
#include "rtsp_dialogue.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    SDK_NetworkInfo network{};
    network.transport = data[0] % 3;
    CHandSharkingCenter center;
    center.network = &network;
    CReceiverState receiver;
    if (center.TakeDescription(std::string_view(reinterpret_cast<const char *>(data + 1), size - 1), receiver) != 1)
        return 0;
    const StreamDescription &d = receiver.description;
    if (d.spsLength > 512 || d.ppsLength > 512 || d.configTextLength > 1023 ||
        std::strlen(center.videoControl) > 255 || std::strlen(center.audioControl) > 255)
        __builtin_trap();
    return 0;
}
