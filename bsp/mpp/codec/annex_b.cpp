// Annex-B byte streams: NAL units behind 00 00 01 / 00 00 00 01 start codes.
#include "video_codec.h"

namespace mpp::codec {

// Closes the open unit at each 00 00 01, so bytes before the first start code are dropped and
// input without one gives an empty list. In 00 00 00 01 67 AA 00 00 00 01 68 the second match is
// at offset 7; trimming the zero at offset 6 leaves 67 AA, type 7.
std::vector<NalUnit> split_annex_b(std::span<const uint8_t> s) {
    std::vector<NalUnit> units;
    const size_t n = s.size();
    size_t begin = 0;
    bool in_unit = false;
    auto close_unit = [&](size_t end) {
        // A four-byte start code leaves its leading zero behind the previous unit.
        while (end > begin && s[end - 1] == 0)
            --end;
        // Adjacent start codes enclose nothing and add no unit.
        if (end > begin) {
            NalUnit nal;
            nal.type = s[begin] & 0x1f;
            nal.bytes.assign(s.begin() + static_cast<std::ptrdiff_t>(begin),
                             s.begin() + static_cast<std::ptrdiff_t>(end));
            units.push_back(std::move(nal));
        }
    };
    size_t i = 0;
    while (i + 3 <= n) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            if (in_unit)
                close_unit(i);
            begin = i + 3;
            in_unit = true;
            i += 3;
        } else {
            ++i;
        }
    }
    // No start code ends the last unit, so it runs to the end of the input.
    if (in_unit)
        close_unit(n);
    return units;
}

void append_annex_b(const NalUnit &nal, std::vector<uint8_t> &stream) {
    static constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
    stream.insert(stream.end(), kStartCode, kStartCode + 4);
    stream.insert(stream.end(), nal.bytes.begin(), nal.bytes.end());
}

} // namespace mpp::codec
