// What a stream client sends on its connection: control words, live rate tags, and the
// text of the reply to CODEC. Pure functions over the received text.
#pragma once

#include <cstddef>

struct EncoderContext;

enum class VideoControlWord { None, Quit, Stop, Start, Iframe, Codec };

// The first of QUIT, STOP, START, IFRAME, CODEC that the text contains, without regard
// to case (so "<codec>..." is CODEC); None when it holds none of them.
VideoControlWord video_control_word(const char *text);

// Applies the live tags bMode, quality, fps, bitrate, MaxBitRate, gop and iperiod found in
// the text to `settings`. true when at least one was present.
bool video_control_live_tags(const char *text, EncoderContext *settings);

// The CODEC reply: codec name, size, frame rate, rate control and bit rate, and for
// "H264" the SPS and PPS of the codec-configuration block in upper-case hexadecimal.
// Returns the length including the terminating NUL (the reply is sent with it), or 0.
std::size_t video_codec_reply(char *buffer, std::size_t size, const char *codec_name, const EncoderContext &context);
