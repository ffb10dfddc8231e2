// ParseReply for every request type: the first byte picks the type and the transport, the
// rest is the reply as the receiver buffered it.
#include "rtsp_dialogue.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace {
struct GroupReceiver : CReceiverState {
    int OpenMulticast(const char *group) override { return group[0] != '\0'; }
};
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    SDK_NetworkInfo network{};
    network.transport = data[0] % 3;
    CHandSharkingCenter center;
    center.network = &network;
    center.multicast = (data[0] >> 2) & 1;
    center.audioFirst = (data[0] >> 3) & 1;
    GroupReceiver receiver;
    std::vector<char> reply(data + 1, data + size);
    int length = static_cast<int>(reply.size());
    reply.push_back('\0');
    int result = center.ParseReply(reply.data(), &length, (data[0] >> 4) % 9, receiver);
    if (result == -1 && length != static_cast<int>(size - 1))
        __builtin_trap(); // an incomplete DESCRIBE keeps its bytes
    if (length < 0 || length > static_cast<int>(size - 1))
        __builtin_trap();
    return 0;
}
