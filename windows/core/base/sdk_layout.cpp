// The boundary records keep the layout that callers compiled against: sizes and every
// offset they rely on, checked in every build (32-bit and 64-bit Windows, and natively).
#include "VexaSDK.h"

#include <cstddef>

// A field that moves stops the build, and the message names it, for example
// "SDK_NetworkInfo.host".
#define CHECK_AT(record, field, offset) static_assert(offsetof(record, field) == (offset), #record "." #field)

// A handle stays 4 bytes in 64-bit builds too, so it cannot carry a pointer there.
static_assert(sizeof(SDK_HANDLE) == 4);

// The size check covers what the offsets cannot, the end of the last field: streamPath starts at
// 308 and has the 512 bytes up to 820.
static_assert(sizeof(SDK_NetworkInfo) == 820);
CHECK_AT(SDK_NetworkInfo, host, 0);
CHECK_AT(SDK_NetworkInfo, rtspPort, 32);
CHECK_AT(SDK_NetworkInfo, httpPort, 36);
CHECK_AT(SDK_NetworkInfo, user, 40);
CHECK_AT(SDK_NetworkInfo, password, 168);
CHECK_AT(SDK_NetworkInfo, passwordIsHA1, 296);
CHECK_AT(SDK_NetworkInfo, transport, 300);
CHECK_AT(SDK_NetworkInfo, multicast, 304);
CHECK_AT(SDK_NetworkInfo, streamPath, 308);

static_assert(sizeof(SDK_OSDInfo) == 700);
CHECK_AT(SDK_OSDInfo, showText2, 0);
CHECK_AT(SDK_OSDInfo, showText, 4);
CHECK_AT(SDK_OSDInfo, showFps, 8);
CHECK_AT(SDK_OSDInfo, showKbps, 12);
CHECK_AT(SDK_OSDInfo, showCodec, 16);
CHECK_AT(SDK_OSDInfo, showResolution, 20);
// Bytes 24 to 47 have no check of their own. This offset holds their total, so a field added or
// widened among them shows up here.
CHECK_AT(SDK_OSDInfo, position, 48);
CHECK_AT(SDK_OSDInfo, fontHeight, 52);
CHECK_AT(SDK_OSDInfo, textColour, 56);
CHECK_AT(SDK_OSDInfo, backColour, 60);
CHECK_AT(SDK_OSDInfo, transparentBack, 64);
CHECK_AT(SDK_OSDInfo, fontFace, 68);
CHECK_AT(SDK_OSDInfo, reserved2, 132);
CHECK_AT(SDK_OSDInfo, reserved3, 136);
CHECK_AT(SDK_OSDInfo, text, 188);
// Both texts have 256 bytes: 188 to 444, and 444 to the record's end at 700.
CHECK_AT(SDK_OSDInfo, text2, 444);

static_assert(sizeof(SDK_MDSetting) == 120);
CHECK_AT(SDK_MDSetting, enable, 0);
CHECK_AT(SDK_MDSetting, current, 4);
CHECK_AT(SDK_MDSetting, rect, 8);
// This offset fixes the room for rect at 96 bytes, from 8 to 104.
CHECK_AT(SDK_MDSetting, sensitivity, 104);
CHECK_AT(SDK_MDSetting, reserved, 116);

static_assert(sizeof(SDK_VideoInfo) == 20);
CHECK_AT(SDK_VideoInfo, bitCount, 0);
CHECK_AT(SDK_VideoInfo, width, 2);
CHECK_AT(SDK_VideoInfo, height, 4);
CHECK_AT(SDK_VideoInfo, unit, 6);
// The four fields before this one start 2 bytes apart; widening any of them would push rate off
// offset 8.
CHECK_AT(SDK_VideoInfo, rate, 8);
CHECK_AT(SDK_VideoInfo, fourcc, 12);
CHECK_AT(SDK_VideoInfo, imageSize, 16);

// This size and that of SDK_VideoInfo also count inside SDK_FrameInfo, which holds one of each at
// its end.
static_assert(sizeof(SDK_AudioInfo) == 20);
CHECK_AT(SDK_AudioInfo, bitsPerSample, 0);
CHECK_AT(SDK_AudioInfo, channels, 2);
CHECK_AT(SDK_AudioInfo, formatTag, 4);
CHECK_AT(SDK_AudioInfo, blockAlign, 6);
CHECK_AT(SDK_AudioInfo, samplesPerSec, 8);
CHECK_AT(SDK_AudioInfo, extraSize, 12);
CHECK_AT(SDK_AudioInfo, avgBytesPerSec, 16);

// The frame record: 76 bytes with 32-bit pointers; with 64-bit ones the two pointers
// grow and the fields after them move.
constexpr std::size_t kPointerGrowth = sizeof(void *) - 4;
// With 32-bit pointers audio starts at 56 and ends at 76. With 64-bit ones it starts at 64 and
// ends at 84, and alignment to 8 rounds the size up to 88.
static_assert(sizeof(SDK_FrameInfo) == (sizeof(void *) == 4 ? 76 : 88));
CHECK_AT(SDK_FrameInfo, pBuf, 0);
// One growth applies from here to surface, since only pBuf lies before these fields: lLen moves
// from 4 to 8.
CHECK_AT(SDK_FrameInfo, lLen, 4 + kPointerGrowth);
CHECK_AT(SDK_FrameInfo, isVideo, 8 + kPointerGrowth);
CHECK_AT(SDK_FrameInfo, codec, 12 + kPointerGrowth);
CHECK_AT(SDK_FrameInfo, isKeyFrame, 20 + kPointerGrowth);
CHECK_AT(SDK_FrameInfo, timeStamp, 24 + kPointerGrowth);
CHECK_AT(SDK_FrameInfo, surface, 28 + kPointerGrowth);
// From here surface has grown as well, so the shift doubles: arrivalTime moves from 32 to 40.
CHECK_AT(SDK_FrameInfo, arrivalTime, 32 + 2 * kPointerGrowth);
CHECK_AT(SDK_FrameInfo, video, 36 + 2 * kPointerGrowth);
CHECK_AT(SDK_FrameInfo, audio, 56 + 2 * kPointerGrowth);

static_assert(sizeof(SDK_FocusArea) == 40);
CHECK_AT(SDK_FocusArea, mode, 0);
CHECK_AT(SDK_FocusArea, left, 8);
CHECK_AT(SDK_FocusArea, top, 16);
CHECK_AT(SDK_FocusArea, right, 24);
CHECK_AT(SDK_FocusArea, bottom, 32);

static_assert(sizeof(SDK_SystemTime) == 16);
static_assert(sizeof(SDK_RecordFileInfo) == 1572);
CHECK_AT(SDK_RecordFileInfo, File, 0);
// start and end lie 16 bytes apart, the size of SDK_SystemTime checked above.
CHECK_AT(SDK_RecordFileInfo, start, 1024);
CHECK_AT(SDK_RecordFileInfo, end, 1040);
CHECK_AT(SDK_RecordFileInfo, Len, 1056);
CHECK_AT(SDK_RecordFileInfo, ID, 1060);

static_assert(sizeof(SDK_EventInfo) == 12);
CHECK_AT(SDK_EventInfo, number, 4);
CHECK_AT(SDK_EventInfo, subNumber, 8);

// As unsigned values these codes are at or above 0x80000000, the limit for handle ids, so an error
// returned as a handle never equals a live one.
static_assert(SDK_ERR_NOT_INIT == static_cast<int32_t>(0x80000001u));
static_assert(SDK_ERR_INVALID_HANDLE == static_cast<int32_t>(0x80000002u));
static_assert(SDK_ERR_UNSUPPORTED == static_cast<int32_t>(0x80000003u));
static_assert(SDK_STATUS_AUDIO_OFF == 16 && SDK_STATUS_LINK_LOST == 21);
// CallbackTable sizes its array by the slot count and accepts types below it, so the highest type
// must stay one less.
static_assert(SDK_CB_MD_LEVEL == 6 && SDK_CALLBACK_SLOTS == 7);
static_assert(SDK_CODEC_G711A == 10 && SDK_CODEC_NO_AUDIO == 11);
