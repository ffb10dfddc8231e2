/*
 * Reads a number back out of the luma of a decoded picture by sampling one pixel per cell of a 3x5
 * digit grid and matching the lit cells against a table. file_frame_counters feeds it raw grey
 * pictures piped from ffmpeg, one value per picture, and counter_run turns that list into totals
 * of missing, repeated and unreadable frames. The value -1 travels through all three as the mark
 * of an unreadable picture.
 */
#include "frame_counter.h"

#include <algorithm>
#include <cstdio>

namespace testing_support {
namespace {

// The sensor's digits, one row per entry (bit 2 = left column).
constexpr uint8_t kDigits[10][5] = {{7, 5, 5, 5, 7}, {2, 6, 2, 2, 7}, {7, 1, 7, 4, 7}, {7, 1, 7, 1, 7},
                                    {5, 5, 7, 1, 1}, {7, 4, 7, 1, 7}, {7, 4, 7, 5, 7}, {7, 1, 1, 1, 1},
                                    {7, 5, 7, 5, 7}, {7, 5, 7, 1, 7}};
constexpr int kMaxDigits = 10;

} // namespace

long read_frame_counter(std::span<const uint8_t> luma, int width, int height, int sensor_width, int sensor_height)
{
    if (width <= 0 || height <= 0 || luma.size() < static_cast<std::size_t>(width) * height)
        return -1;
    // The scene's geometry at the sensor's size, as it draws it.
    const int bottom = (sensor_height * 5 / 6) & ~1;
    // At 1080 lines the band starts at 900 and a cell is 180 / 8 = 22 sensor pixels. One cell of
    // margin and five rows of digit use six of the eight cells.
    const int cell = std::max(2, (sensor_height - bottom) / 8) & ~1;
    const double sx = static_cast<double>(width) / sensor_width, sy = static_cast<double>(height) / sensor_height;
    auto lit = [&](int digit, int row, int col) {
        // A digit takes four cells, three lit columns and a gap. Sampling the cell's centre keeps
        // clear of edges blurred by scaling: at 480x270 the first cell is read at x = 971 / 4 =
        // 242, y = 933 / 4 = 233.
        const double x = (sensor_width / 2 + (digit * 4 + col) * cell + cell / 2.0) * sx;
        const double y = (bottom + cell + row * cell + cell / 2.0) * sy;
        const int px = static_cast<int>(x), py = static_cast<int>(y);
        if (px < 0 || px >= width || py < 0 || py >= height)
            return false;
        return luma[static_cast<std::size_t>(py) * width + px] > 128;
    };
    long value = 0;
    int digits = 0;
    for (; digits < kMaxDigits; ++digits) {
        uint8_t rows[5] = {};
        bool any = false;
        for (int row = 0; row < 5; ++row)
            for (int col = 0; col < 3; ++col)
                if (lit(digits, row, col)) {
                    rows[row] |= static_cast<uint8_t>(4 >> col);
                    any = true;
                }
        // A blank position ends the number, so digits are read from the left without gaps.
        if (!any)
            break;
        int found = -1;
        for (int d = 0; d < 10 && found < 0; ++d) {
            bool same = true;
            for (int row = 0; row < 5; ++row)
                same = same && rows[row] == kDigits[d][row];
            if (same)
                found = d;
        }
        // One damaged digit rejects the whole number, as a partial value would look like a real
        // counter.
        if (found < 0)
            return -1;
        value = value * 10 + found;
    }
    return digits > 0 ? value : -1;
}

std::vector<long> file_frame_counters(const std::string &file, int sensor_width, int sensor_height)
{
    const int width = sensor_width / 4 & ~1, height = sensor_height / 4 & ~1;
    const std::string command = "ffmpeg -v error -nostdin -i '" + file + "' -map 0:v:0 -fps_mode passthrough -vf scale=" +
                                std::to_string(width) + ":" + std::to_string(height) +
                                ":flags=area -pix_fmt gray -f rawvideo - 2>/dev/null";
    std::vector<long> counters;
    FILE *pipe = popen(command.c_str(), "r");
    if (!pipe)
        return counters;
    std::vector<uint8_t> picture(static_cast<std::size_t>(width) * height);
    // A short read is the end of the stream; an incomplete last picture is not counted.
    while (std::fread(picture.data(), 1, picture.size(), pipe) == picture.size())
        counters.push_back(read_frame_counter(picture, width, height, sensor_width, sensor_height));
    if (pclose(pipe) != 0)
        counters.clear();
    return counters;
}

CounterRun counter_run(const std::vector<long> &counters)
{
    // For 5, 6, -1, 8, 8, 10 the result is 6 frames, 1 unreadable, 1 repeated and 2 missing (7 and
    // 9).
    CounterRun run;
    long previous = -1;
    for (long c : counters) {
        ++run.frames;
        if (c < 0) {
            ++run.unreadable;
            continue;
        }
        if (run.first < 0)
            run.first = c;
        // A repeat leaves previous alone, so later gaps are measured from the highest counter
        // seen.
        if (previous >= 0 && c <= previous) {
            ++run.repeated;
            continue;
        }
        if (previous >= 0)
            run.missing += c - previous - 1;
        previous = c;
        run.last = c;
    }
    return run;
}

} // namespace testing_support
