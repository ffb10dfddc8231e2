// The viewer control's per-camera settings: the records, their keys with the defaults read
// and written, the settings file's name rules and the defaults writer's entries. Pure: the
// control reads and writes the file through the Windows profile functions with these tables.
#ifndef VIEWER_SETTINGS_H
#define VIEWER_SETTINGS_H

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace viewer {

// Section "Path" and the language key.
struct ViewerIniPaths {
    wchar_t language[256];
    wchar_t video_path[260];
    wchar_t record_prefix[256];
    int record_suffix_type;
    wchar_t image_path[260];
    wchar_t snapshot_prefix[256];
    int snapshot_suffix_type;
    int sb_enable;
    int sb_time;
};

// One section per channel ("Cam0".."Cam3").
struct ViewerIniCam {
    int channel;
    int audio_rec;
    int fps;
    int title;
    int bit_rate;     // not stored
    int resolution;   // not stored
    int decoder;      // not stored
    int extended_osd; // not stored
    int alpha;
    int position;
    int font_size;
    int colour;
    int background;
    int custom_colour; // not stored
    int event;
    int spare; // not stored
};

// A stored text key of the paths record.
struct PathTextKey {
    const wchar_t *section;
    const wchar_t *key;
    wchar_t *(*field)(ViewerIniPaths &paths);
    size_t capacity;
    bool default_folder; // the written default is the default folder, else empty
};

// A stored number key: its default when read (key missing) and the one the defaults writer writes.
template <typename Record> struct NumberKey {
    const wchar_t *key;
    int Record::*field;
    const wchar_t *read_default;
    const wchar_t *written_default;
};

inline constexpr const wchar_t *kPathSection = L"Path";
inline constexpr int kDefaultChannels = 4;

extern const PathTextKey kPathTextKeys[5];
extern const NumberKey<ViewerIniPaths> kPathNumberKeys[4];
extern const NumberKey<ViewerIniCam> kCamKeys[9];

// "Cam" and the channel number.
std::wstring cam_section(int channel);

// One key=value of the defaults writer, in the order it writes them.
struct IniEntry {
    std::wstring section;
    std::wstring key;
    std::wstring value;
};
std::vector<IniEntry> default_entries(std::wstring_view default_folder);

// The text a profile file holds after the entries were written into an empty file, one at a
// time: sections in order of their first key, keys in order, CR LF line ends.
std::string render_ini(const std::vector<IniEntry> &entries);

// A number as the profile reader takes it: leading blanks, a sign, the leading digits; text
// that is not a number reads 0.
int read_number(std::wstring_view text);

// A text a setter may store: a line break would write further keys into the file.
bool storable_text(std::wstring_view text);

// The file name a page gives: a bare name (no folder separators, drive, "..", not empty),
// or nothing when refused.
std::optional<std::wstring> page_ini_name(std::wstring_view name);

// The file name derived from the page's server text: the characters a file name cannot hold
// become '_'; a name holding ".." is refused. Pages naming the same address share the file.
std::optional<std::wstring> server_ini_name(std::wstring_view server);

// "<folder>\<name>.ini", or nothing when the path is longer than a Windows path can be
// (259 characters), so such a file is never used rather than rewritten at every load.
std::optional<std::wstring> ini_path(std::wstring_view app_data, std::wstring_view name);

// In-memory channel choices while the file is not in use.
void reset_channel_choices(ViewerIniCam &cam);

} // namespace viewer

#endif
