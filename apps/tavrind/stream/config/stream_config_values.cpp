/*
 * Turns configuration text into numbers the encoder and server can use, or into nullopt, so a
 * caller can tell a bad value from a real zero. Bit rates go through parse_decimal and then
 * in_range, which compares as double before narrowing. Picture sizes are split and each half goes
 * through the integer reader. The readers keep no state and log nothing; a caller reports a
 * refusal through stream_config_refuse.
 */
#include "stream_config_values.h"

#include "camera_log.h"

#include <cctype>
#include <limits>

namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Digits with at most one decimal point ("12", "2.5", ".5"); nullopt otherwise.
std::optional<double> parse_decimal(std::string_view text, bool fraction_allowed)
{
    // The point is accepted while scale is 0, so a second one ends in nullopt. For "2.5" the value
    // is 2, scale becomes 0.1, and 5 * 0.1 makes 2.5. A sign is refused, and "." alone fails for
    // want of a digit.
    double value = 0;
    double scale = 0; // 0 before the point, then the weight of the next digit
    bool digits = false;
    for (char c : text) {
        if (is_digit(c)) {
            digits = true;
            if (scale == 0) {
                value = value * 10 + (c - '0');
            } else {
                value += (c - '0') * scale;
                scale /= 10;
            }
        } else if (c == '.' && fraction_allowed && scale == 0) {
            scale = 0.1;
        } else {
            return std::nullopt;
        }
        if (value > 1e15) // far beyond every range asked for: stop before precision goes
            return std::nullopt;
    }
    return digits ? std::optional<double>(value) : std::nullopt;
}

std::optional<int32_t> in_range(double value, int64_t minimum, int64_t maximum)
{
    if (value < static_cast<double>(minimum) || value > static_cast<double>(maximum))
        return std::nullopt;
    // Narrowing is defined because the callers' limits fit in int32_t; 2000.5 becomes 2000.
    return static_cast<int32_t>(value); // truncated, as the rule says
}

} // namespace

std::optional<int32_t> stream_config_parse_int(std::string_view text)
{
    bool negative = false;
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    if (text.empty())
        return std::nullopt;
    int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c))
            return std::nullopt;
        value = value * 10 + (c - '0');
        // One more than the int32_t maximum is let through so that "-2147483648" can be negated
        // below. Checking at each digit also keeps the int64_t from overflowing on long input.
        if (value > static_cast<int64_t>(std::numeric_limits<int32_t>::max()) + 1)
            return std::nullopt;
    }
    if (negative)
        value = -value;
    if (value < std::numeric_limits<int32_t>::min() || value > std::numeric_limits<int32_t>::max())
        return std::nullopt;
    return static_cast<int32_t>(value);
}

std::optional<int32_t> stream_config_parse_bitrate(std::string_view text, int64_t minimum, int64_t maximum)
{
    if (text.empty())
        return std::nullopt;
    double scale = 1;
    char last = text.back();
    if (last == 'k' || last == 'K')
        scale = 1000;
    else if (last == 'm' || last == 'M')
        scale = 1000000;
    // Without a suffix a fraction is refused: "2.5M" gives 2500000, "2.5" nullopt. A lone "k"
    // leaves empty text, which has no digits.
    if (scale != 1)
        text.remove_suffix(1);
    std::optional<double> number = parse_decimal(text, scale != 1);
    if (!number)
        return std::nullopt;
    return in_range(*number * scale, minimum, maximum);
}

std::optional<int32_t> stream_config_parse_audio_bitrate(std::string_view text)
{
    // The unit is implied, so "128" gives 128000 and "128k" is refused.
    std::optional<double> kbits = parse_decimal(text, true);
    if (!kbits)
        return std::nullopt;
    return in_range(*kbits * 1000, kStreamAudioBitRateMin, kStreamAudioBitRateMax);
}

std::optional<StreamPictureSize> stream_config_parse_resolution(std::string_view text)
{
    std::size_t x = text.find('x');
    if (x == std::string_view::npos)
        return std::nullopt;
    std::optional<int32_t> width = stream_config_parse_int(text.substr(0, x));
    std::optional<int32_t> height = stream_config_parse_int(text.substr(x + 1));
    // The integer reader takes a plus sign, so it is refused here; a minus fails the minimum
    // below. Both halves have parsed by then, so neither index is out of bounds.
    if (!width || !height || text[0] == '+' || text[x + 1] == '+')
        return std::nullopt;
    auto fits = [](int32_t size, int32_t maximum) { return size >= kStreamPictureMin && size <= maximum && size % 2 == 0; };
    if (!fits(*width, kStreamPictureWidthMax) || !fits(*height, kStreamPictureHeightMax))
        return std::nullopt;
    return StreamPictureSize{*width, *height};
}

void stream_config_refuse(const char *key, const char *value, const char *why)
{
    char shown[65];
    std::size_t n = 0;
    // Stops at 64 characters to leave room for the terminator; a null value prints as empty. The
    // cast matters because isprint is undefined for negative char values.
    for (const char *c = value; c != nullptr && *c != '\0' && n + 1 < sizeof shown; ++c)
        shown[n++] = std::isprint(static_cast<unsigned char>(*c)) ? *c : '?';
    shown[n] = '\0';
    VLOG_RAW(kLogAlways, "stream configuration: %s=%s refused: %s\n", key, shown, why);
}
