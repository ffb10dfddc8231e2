/*
 * Describes the settings file as tables and holds the text rules around it. The key tables pair a
 * key name with a way to reach its field, so code can loop over rows instead of naming fields.
 * default_entries takes the channel values from kCamKeys, and render_ini turns such a list into
 * file text. For the file's location, page_ini_name or server_ini_name yields a name, which
 * ini_path joins to a folder and checks for length.
 */
#include "viewer_settings.h"

#include <cwctype>

namespace viewer {

// Each capacity must equal the size of its array in ViewerIniPaths, because the returned pointer
// no longer carries it.
const PathTextKey kPathTextKeys[5] = {
    {L"Language", L"lng", [](ViewerIniPaths &p) { return p.language; }, 256, false},
    {kPathSection, L"video", [](ViewerIniPaths &p) { return p.video_path; }, 260, true},
    {kPathSection, L"PrefixFileName", [](ViewerIniPaths &p) { return p.record_prefix; }, 256, false},
    {kPathSection, L"image", [](ViewerIniPaths &p) { return p.image_path; }, 260, true},
    {kPathSection, L"Img_PrefixFileName", [](ViewerIniPaths &p) { return p.snapshot_prefix; }, 256, false},
};

// These rows have no section; default_entries puts the same keys under kPathSection with its own
// literal values, so a changed written default must be changed in both places.
const NumberKey<ViewerIniPaths> kPathNumberKeys[4] = {
    {L"SuffixType", &ViewerIniPaths::record_suffix_type, L"1", L"1"},
    {L"Img_SuffixType", &ViewerIniPaths::snapshot_suffix_type, L"1", L"1"},
    {L"SBEnable", &ViewerIniPaths::sb_enable, L"0", L"0"},
    {L"SBTime", &ViewerIniPaths::sb_time, L"300", L"300"},
};

// In the order the channel writer writes them; the defaults writer uses its own order.
const NumberKey<ViewerIniCam> kCamKeys[9] = {
    {L"Audio_Rec", &ViewerIniCam::audio_rec, L"1", L"1"},
    {L"FPS", &ViewerIniCam::fps, L"0", L"0"},
    {L"title", &ViewerIniCam::title, L"0", L"0"},
    {L"alpha", &ViewerIniCam::alpha, L"0", L"0"},
    {L"position", &ViewerIniCam::position, L"0", L"0"},
    {L"size", &ViewerIniCam::font_size, L"0", L"12"},
    {L"color", &ViewerIniCam::colour, L"255", L"255"},
    {L"background", &ViewerIniCam::background, L"8421376", L"0"},
    {L"Event", &ViewerIniCam::event, L"0", L"0"},
};

std::wstring cam_section(int channel)
{
    return L"Cam" + std::to_wstring(channel);
}

// Yields 45 entries: 9 for the language and paths, then 9 for each of the 4 channels.
std::vector<IniEntry> default_entries(std::wstring_view default_folder)
{
    const std::wstring folder(default_folder);
    std::vector<IniEntry> entries = {
        {L"Language", L"lng", L""},
        {kPathSection, L"video", folder},
        {kPathSection, L"PrefixFileName", L""},
        {kPathSection, L"SuffixType", L"1"},
        {kPathSection, L"image", folder},
        {kPathSection, L"Img_PrefixFileName", L""},
        {kPathSection, L"Img_SuffixType", L"1"},
        {kPathSection, L"SBEnable", L"0"},
        {kPathSection, L"SBTime", L"300"},
    };
    // A new channel key must be added here and in kCamKeys; a name found in only one of them is
    // left out without an error.
    static constexpr const wchar_t *kCamOrder[] = {L"FPS", L"title", L"alpha", L"position", L"size",
                                                   L"color", L"background", L"Audio_Rec", L"Event"};
    for (int channel = 0; channel < kDefaultChannels; ++channel) {
        for (const wchar_t *key : kCamOrder) {
            for (const auto &number : kCamKeys) {
                // The view makes this compare characters; two bare pointers would compare
                // addresses.
                if (std::wstring_view(number.key) == key)
                    entries.push_back({cam_section(channel), key, number.written_default});
            }
        }
    }
    return entries;
}

std::string render_ini(const std::vector<IniEntry> &entries)
{
    // Sections keep the order of their first key; keys stay in their section's order.
    std::vector<std::pair<std::wstring, std::vector<const IniEntry *>>> sections;
    // A section that comes back later joins its first group: keys listed for Path, Cam0, Path end
    // up under one [Path] heading. A key listed twice is written twice.
    for (const auto &entry : entries) {
        auto it = sections.begin();
        while (it != sections.end() && it->first != entry.section)
            ++it;
        if (it == sections.end()) {
            sections.push_back({entry.section, {}});
            // push_back may move the storage, so the iterator is taken again.
            it = sections.end() - 1;
        }
        it->second.push_back(&entry);
    }
    auto narrow = [](const std::wstring &text) {
        std::string out;
        // Each wchar_t outside ASCII becomes one '?', so the output stays single-byte.
        for (wchar_t c : text)
            out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
        return out;
    };
    std::string text;
    for (const auto &[name, keys] : sections) {
        text += "[" + narrow(name) + "]\r\n";
        for (const IniEntry *entry : keys)
            text += narrow(entry->key) + "=" + narrow(entry->value) + "\r\n";
    }
    return text;
}

int read_number(std::wstring_view text)
{
    size_t i = 0;
    while (i < text.size() && std::iswspace(static_cast<wint_t>(text[i])))
        ++i;
    bool negative = false;
    // The index moves past either sign, but only '-' negates. "-12abc" reads -12, and "- 5" reads
    // 0 because the digits must follow at once.
    if (i < text.size() && (text[i] == L'-' || text[i] == L'+'))
        negative = text[i++] == L'-';
    long long value = 0;
    for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
        value = value * 10 + (text[i] - L'0');
        // Clamping inside the loop also keeps long digit runs from overflowing the 64-bit value.
        // "9999999999" reads 2147483647, and with a minus sign -2147483648.
        if (value > 0x7FFFFFFFLL)
            value = 0x7FFFFFFFLL + (negative ? 1 : 0); // clamp as the C library's reader does
    }
    return static_cast<int>(negative ? -value : value);
}

bool storable_text(std::wstring_view text)
{
    return text.find_first_of(L"\r\n") == std::wstring_view::npos;
}

std::optional<std::wstring> page_ini_name(std::wstring_view name)
{
    // Two dots in a row are refused anywhere, so "a..b" fails while "cam.1" passes.
    if (name.empty() || name.find_first_of(L"\\/:") != std::wstring_view::npos ||
        name.find(L"..") != std::wstring_view::npos)
        return std::nullopt;
    return std::wstring(name);
}

std::optional<std::wstring> server_ini_name(std::wstring_view server)
{
    std::wstring name(server);
    // Replacement can make different texts share a name: "cam:80" and "cam_80" both give "cam_80".
    // Unlike page_ini_name, an empty text is returned as an empty name.
    for (wchar_t &c : name) {
        if (std::wstring_view(L"\\/:*?\"<>|").find(c) != std::wstring_view::npos)
            c = L'_';
    }
    if (name.find(L"..") != std::wstring::npos)
        return std::nullopt;
    return name;
}

std::optional<std::wstring> ini_path(std::wstring_view app_data, std::wstring_view name)
{
    std::wstring path(app_data);
    path += L'\\';
    path += name;
    path += L".ini";
    // 259 characters plus the terminator fill a 260-character path buffer. A 200-character folder
    // leaves 54 for the name, after the separator and ".ini".
    if (path.size() > 259)
        return std::nullopt;
    return path;
}

void reset_channel_choices(ViewerIniCam &cam)
{
    cam.alpha = cam.title = cam.fps = 0;
    // Size 4 is the smallest height, 8, in osd_font_height. Fields not named in this function,
    // such as audio_rec and custom_colour, keep their values.
    cam.font_size = 4;
    cam.colour = cam.background = cam.position = 0;
    cam.event = cam.spare = 0;
}

} // namespace viewer
