/*
 * Finds the end of a client's request, extracts its numeric items and picks control words out of
 * later text. The functions keep no state, so the caller collects the bytes and decides when a
 * pause has ended a request.
 */
#include "audio_request.h"

#include <cctype>
#include <charconv>
#include <string>

namespace {

// The text between the first opening tag and the next closing tag, as a view into the input; it
// lives only as long as those bytes.
std::optional<std::string_view> item(std::string_view text, std::string_view tag)
{
    std::string open = "<" + std::string(tag) + ">";
    std::string close = "</" + std::string(tag) + ">";
    std::size_t begin = text.find(open);
    if (begin == std::string_view::npos)
        return std::nullopt;
    begin += open.size();
    std::size_t end = text.find(close, begin);
    if (end == std::string_view::npos)
        return std::nullopt;
    return text.substr(begin, end - begin);
}

std::optional<int> number(std::string_view text)
{
    int value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The whole text must be one number: "1x", " 1", an empty text and a value too large for int
    // all give nothing.
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

// Needs `at` within the text, or the subtraction wraps around; `word` must be upper case.
bool same_word(std::string_view text, std::size_t at, std::string_view word)
{
    if (text.size() - at < word.size())
        return false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(text[at + i])) != word[i])
            return false;
    }
    return true;
}

} // namespace

std::optional<std::size_t> audio_request_end(std::string_view received)
{
    // The explicit length 2 keeps the NUL in the search set; a plain literal would end before it.
    std::size_t at = received.find_first_of(std::string_view("\0 ", 2));
    if (at == std::string_view::npos)
        return std::nullopt;
    return at;
}

std::optional<AudioRequest> audio_request_parse(std::string_view text)
{
    auto source_text = item(text, "asource");
    auto source = source_text ? number(*source_text) : std::nullopt;
    if (!source)
        return std::nullopt;
    auto silent_text = item(text, "Silent");
    auto silent = silent_text ? number(*silent_text) : std::nullopt;
    // A missing or unreadable "Silent" item counts as 0, so the client gets a reply.
    return AudioRequest{*source, silent.value_or(0) != 0};
}

std::vector<AudioControl> audio_control_words(std::string_view text)
{
    static constexpr std::pair<std::string_view, AudioControl> kWords[] = {
        {"START", AudioControl::Start}, {"STOP", AudioControl::Stop}, {"QUIT", AudioControl::Quit}};
    std::vector<AudioControl> words;
    for (std::size_t at = 0; at < text.size();) {
        bool matched = false;
        for (auto [word, control] : kWords) {
            if (same_word(text, at, word)) {
                words.push_back(control);
                // Skips the matched word, so "STOPSTART" gives Stop, then Start without any
                // separator.
                at += word.size();
                matched = true;
                break;
            }
        }
        if (!matched)
            ++at;
    }
    return words;
}
