// Each depacketiser's ParseConfig: the first byte picks H.264 (binary parameter sets) or
// MPEG-4 (hexadecimal config text).
#include "depacketiser_h264.h"
#include "depacketiser_mjpeg.h"
#include "depacketiser_mpeg4.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    if (size < 1)
        return 0;
    std::int32_t width = 0, height = 0;
    std::unique_ptr<CIParser> parser;
    switch (data[0] % 3) {
    case 0:
        parser = std::make_unique<CParserH264>(width, height);
        break;
    case 1:
        parser = std::make_unique<CParserMPEG4>(width, height);
        break;
    default:
        parser = std::make_unique<CParserMJPEG>(width, height);
    }
    // A copy of exactly the input's size, so reading past it is caught.
    std::vector<std::uint8_t> input(data + 1, data + size);
    parser->ParseConfig(input.data(), static_cast<int>(input.size()));
    return 0;
}
