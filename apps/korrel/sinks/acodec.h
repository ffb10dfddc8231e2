// Audio codec layer: plain sample converters (G.711 A-law and u-law, IMA ADPCM, 16-bit
// PCM byte order) and an encoder object that wraps AAC (vo-aacenc), AMR-NB (opencore-amr)
// and IMA ADPCM behind one block-based interface. The clip sink decodes G.711 camera
// audio to 16-bit PCM with the two G.711 decoders.
#pragma once

#include <cstdint>

enum AcodecKind { kAcodecAac = 0, kAcodecAmr = 1, kAcodecAdpcm = 2 };

struct ImaAdpcmState {
    int16_t predicted;
    uint8_t index; // 0..88
};

struct AcodecObject;

// A new encoder object for "AAC", "AMR" or "ADPCM" (any case). Another name ends the
// process by assertion; an AAC encoder that refuses its parameters ends it with status 255.
AcodecObject *acodec_init(const char *name, int bitrate, int channels, int sample_rate);
// Encodes one block of samples; the bytes written.
int acodec_encode(AcodecObject *object, const int16_t *samples, uint8_t *out);
// ADPCM: decodes one block of bytes into block x 2 samples; the output bytes. AAC and AMR: 0.
int acodec_decode(AcodecObject *object, const uint8_t *in, int16_t *out);
void acodec_destory(AcodecObject *object);
int acodec_get_blocksize(AcodecObject *object);
void acodec_set_blocksize(AcodecObject *object, int samples);
int acodec_kind(const AcodecObject *object);

// G.711: `count` 16-bit samples to codes (each in the low byte of a 16-bit word), and
// `count` code bytes to 16-bit samples.
void g711_alaw_encode(int count, const int16_t *in, int16_t *out);
void g711_ulaw_encode(int count, const int16_t *in, int16_t *out);
void g711_alaw_decode(int count, const uint8_t *in, int16_t *out);
void g711_ulaw_decode(int count, const uint8_t *in, int16_t *out);

// IMA ADPCM over `count` samples: two codes per byte, the first in the high nibble; an odd
// count leaves the last byte's low nibble empty.
void acodec_ima_adpcm_encode(const int16_t *samples, uint8_t *out, int count, ImaAdpcmState *state);
void acodec_ima_adpcm_decode(const uint8_t *in, int16_t *samples, int count, ImaAdpcmState *state);

// byte_count / 2 samples from big- or little-endian byte pairs.
void pcm16_from_be(int byte_count, const uint8_t *in, int16_t *out);
void pcm16_from_le(int byte_count, const uint8_t *in, int16_t *out);

// The AMR-NB mode (0..7) of a bit rate: an exact rate gives its mode; otherwise the
// nearest (the lower on a tie), with "Using bitrate %d\n" on standard error.
int acodec_amr_mode_from_bitrate(int bitrate);
