// On-screen display service: receives one overlay configuration record per image source
// on "/tmp/overlay_stream.sck" and burns the title text, date and time into every encoder
// group's picture through overlay regions. Its thread serves the socket; the drawing runs
// on the encoder threads that call ZOSD_DrawPicture before each frame they fetch.
//
// OSD streams are the encoder groups: 0 .. StreamProfile.Count - 1 the video streams
// (redrawn at most once per second), the upper half the snapshot groups (every call).
#pragma once

#include <cstdint>
#include <span>
#include <sys/time.h>

inline constexpr int kOsdRecordSize = 192;
inline constexpr int kOsdTitlePositions = 33;
inline constexpr int kOsdTitleDrawn = 32; // positions of the title compared and drawn
inline constexpr int kOsdFirstHandle = 100;
// ZOSD_Init / ZOSD_Acquire: the font could not be loaded; the process must end with 255.
inline constexpr int kZosdNoFont = -255;

// The image source's block of the record (offsets of the record minus 8).
struct OsdConfig {
    int32_t enable;              // 0 hides the three items
    uint32_t background_colour;  // 0x00RRGGBB
    uint32_t text_colour;        // 0x00RRGGBB
    int32_t transparency;        // percent of the background: 0 opaque .. 100 invisible
    int32_t font_size;           // 0 small, else large
    int32_t date_format;         // 0 y/m/d, 1 m/d/y, else d/m/y
    int32_t time_format;         // 0 twelve-hour, else twenty-four-hour
    uint32_t title[kOsdTitlePositions]; // wide characters, NUL-terminated within 32 or not at all
    int32_t datetime_corner;     // 0 top left, 1 top right, 2 bottom left, else bottom right
    int32_t text_corner;
    int32_t language;            // 0, 7, 8; else none
    int32_t date_shown, time_shown, title_shown;
};
static_assert(sizeof(OsdConfig) == kOsdRecordSize - 8, "the record's block");

// Parses one record: true when it has exactly 192 bytes, type 1 and an image source
// 0 .. source_count - 1.
bool zosd_parse_record(std::span<const uint8_t> bytes, int source_count, int *source, OsdConfig *config);
// Characters of the title drawn: up to the NUL, at most 32.
int zosd_title_length(const OsdConfig &config);
// The image source of OSD stream `stream`, or -1 when the counts map it to none.
int zosd_stream_source(int stream, int profile_count, int source_count);

// Reference count of the service's holders. Acquire starts the service when the count is 0
// or no owner is given (its result: 0, -1 inert, kZosdNoFont); Release stops it when the
// count was 1 or no owner is given.
int ZOSD_Acquire(const void *owner);
int ZOSD_Release(const void *owner);

int ZOSD_Init();
// Waits for draws in progress; afterwards Open, Close and DrawPicture return at once.
int ZOSD_Exit();
int ZOSD_Open(int stream, int width, int height);
int ZOSD_Close(int stream);
// 0, or -1 when making or showing the picture failed.
int ZOSD_DrawPicture(int stream, const timeval *timestamp);

int ZOSD_GlyphSizeIndex(int width, int large);
int ZOSD_LanguageIndex(int code);

// Records accepted so far for `source` (for tests and state dumps).
int zosd_received_records(int source);
