/*
 * Converts between 16-bit PCM and compressed audio, and wraps two encoder libraries in one object.
 * The name given to acodec_init fixes the object's kind and block size, and encode, decode and
 * destroy then switch on that kind. AAC and AMR objects only encode and ADPCM objects only decode;
 * ADPCM encoding goes through the plain function with a state kept by the caller. The G.711, ADPCM
 * and byte-order functions need no object. Misuse, such as a null object, ends the process instead
 * of returning an error.
 */
#include "acodec.h"

#include "byte_order.h"

#include <opencore-amrnb/interf_enc.h>
#include <vo-aacenc/voAAC.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

namespace {

// The position in the table is the mode number passed to the AMR encoder, and the rising order is
// what settles ties towards the lower rate.
constexpr int kAmrRates[8] = {4750, 5150, 5900, 6700, 7400, 7950, 10200, 12200};

// Step index change for each 4-bit code. The sign bit, 8, has no influence, so both halves are
// equal: small differences shrink the step slowly, large ones widen it fast.
constexpr int kImaIndex[16] = {-1, -1, -1, -1, 2, 4, 6, 8, -1, -1, -1, -1, 2, 4, 6, 8};
// 89 entries, which is why the index is held within 0..88 after each code.
constexpr int kImaStep[89] = {
    7,     8,     9,     10,    11,    12,    13,    14,    16,    17,    19,    21,    23,    25,    28,
    31,    34,    37,    41,    45,    50,    55,    60,    66,    73,    80,    88,    97,    107,   118,
    130,   143,   157,   173,   190,   209,   230,   253,   279,   307,   337,   371,   408,   449,   494,
    544,   598,   658,   724,   796,   876,   963,   1060,  1166,  1282,  1411,  1552,  1707,  1878,  2066,
    2272,  2499,  2749,  3024,  3327,  3660,  4026,  4428,  4871,  5358,  5894,  6484,  7132,  7845,  8630,
    9493,  10442, 11487, 12635, 13899, 15289, 16818, 18500, 20350, 22385, 24623, 27086, 29794, 32767};

// Works like assert() but stays active when NDEBUG is defined.
[[noreturn]] void fatal(const char *expr, const char *function)
{
    std::fprintf(stderr, "acodec: %s: Assertion `%s' failed.\n", function, expr);
    std::abort();
}
// The message text is passed separately from the condition, so the two may differ; the loop form
// makes the macro a single statement, usable in an unbraced if.
#define ACODEC_REQUIRE(cond, expr)                                                                                    \
    do {                                                                                                               \
        if (!(cond))                                                                                                   \
            fatal(expr, __func__);                                                                                     \
    } while (0)

// The memory operators handed to the AAC encoder.
VO_U32 VO_API mem_alloc(VO_S32, VO_MEM_INFO *info)
{
    info->VBuffer = std::calloc(1, static_cast<std::size_t>(info->Size));
    return info->VBuffer ? 0 : VO_ERR_OUTOF_MEMORY;
}
VO_U32 VO_API mem_free(VO_S32, VO_PTR buffer)
{
    std::free(buffer);
    return 0;
}
VO_U32 VO_API mem_set(VO_S32, VO_PTR buffer, VO_U8 value, VO_U32 size)
{
    std::memset(buffer, value, size);
    return 0;
}
VO_U32 VO_API mem_copy(VO_S32, VO_PTR dest, VO_PTR source, VO_U32 size)
{
    std::memcpy(dest, source, size);
    return 0;
}
VO_U32 VO_API mem_check(VO_S32, VO_PTR, VO_U32) { return 0; }

// Saturates, because a plain cast would wrap: 40000 becomes 32767 instead of a negative sample.
int16_t clamp16(int v) { return static_cast<int16_t>(v > 32767 ? 32767 : (v < -32768 ? -32768 : v)); }

} // namespace

// Allocated with calloc and released with free, so no constructor or destructor runs and members
// have to stay plain data.
struct AcodecObject {
    int kind;
    // Samples per block for AAC, but input bytes for ADPCM decoding.
    int block;
    VO_AUDIO_CODECAPI aac_api;
    // Kept in the object because the encoder works through a pointer to it for as long as the
    // handle exists.
    VO_MEM_OPERATOR aac_memory;
    VO_HANDLE aac_handle;
    struct {
        void *amr_fd;
        int mode;
    } amr_s;
    // Carries over from one decode call to the next, so blocks have to arrive in stream order.
    ImaAdpcmState adpcm;
};

AcodecObject *acodec_init(const char *name, int bitrate, int channels, int sample_rate)
{
    // Zeroed memory also gives ADPCM its start state, predictor 0 and index 0.
    auto *object = static_cast<AcodecObject *>(std::calloc(1, sizeof(AcodecObject)));
    ACODEC_REQUIRE(object, "object");
    if (name && strcasecmp(name, "AAC") == 0) {
        object->kind = kAcodecAac;
        object->block = 1024;
        voGetAACEncAPI(&object->aac_api);
        object->aac_memory = {mem_alloc, mem_free, mem_set, mem_copy, mem_check, nullptr, nullptr};
        VO_CODEC_INIT_USERDATA user{};
        user.memflag = VO_IMF_USERMEMOPERATOR;
        user.memData = &object->aac_memory;
        object->aac_api.Init(&object->aac_handle, VO_AUDIO_CodingAAC, &user);
        // The closing 0 turns ADTS headers off, so the output is bare AAC frames.
        AACENC_PARAM params{sample_rate, bitrate, static_cast<short>(channels), 0};
        if (object->aac_api.SetParam(object->aac_handle, VO_PID_AAC_ENCPARAM, &params) != VO_ERR_NONE) {
            std::fprintf(stderr, "Unable to set encoding parameters\n");
            std::exit(255);
        }
    } else if (name && strcasecmp(name, "AMR") == 0) {
        object->kind = kAcodecAmr;
        // One AMR-NB frame, 20 ms at 8 kHz.
        object->block = 160;
        // 0 switches discontinuous transmission off, so silence is coded like speech.
        object->amr_s.amr_fd = Encoder_Interface_init(0);
        ACODEC_REQUIRE(object->amr_s.amr_fd, "aobj->amr_s.amr_fd");
        object->amr_s.mode = acodec_amr_mode_from_bitrate(bitrate);
    } else if (name && strcasecmp(name, "ADPCM") == 0) {
        object->kind = kAcodecAdpcm;
        object->block = 160;
    } else {
        // A null name ends up here too.
        fatal("0", __func__);
    }
    return object;
}

int acodec_encode(AcodecObject *object, const int16_t *samples, uint8_t *out)
{
    ACODEC_REQUIRE(object, "0");
    switch (object->kind) {
    case kAcodecAac: {
        // Serves as input length and as output capacity: with the default 1024 samples, `out`
        // needs room for 2048 bytes.
        VO_U32 bytes = static_cast<VO_U32>(object->block * 2);
        VO_CODECBUFFER input{const_cast<VO_PBYTE>(reinterpret_cast<const VO_U8 *>(samples)), bytes, 0};
        VO_CODECBUFFER output{out, bytes, 0};
        VO_AUDIO_OUTPUTINFO info{};
        object->aac_api.SetInputData(object->aac_handle, &input);
        // Any encoder error, including too little input for a frame, is reported as 0 bytes.
        if (object->aac_api.GetOutputData(object->aac_handle, &output, &info) != VO_ERR_NONE)
            return 0;
        return static_cast<int>(output.Length);
    }
    case kAcodecAmr:
        // No length is passed: the library reads 160 samples whatever the block size says.
        return Encoder_Interface_Encode(object->amr_s.amr_fd, static_cast<Mode>(object->amr_s.mode), samples, out, 0);
    default: fatal("0", __func__);
    }
}

int acodec_decode(AcodecObject *object, const uint8_t *in, int16_t *out)
{
    ACODEC_REQUIRE(object, "0");
    switch (object->kind) {
    case kAcodecAac: std::printf("[%s] Not support AAC decoding\n", __func__); return 0;
    case kAcodecAmr: std::printf("[%s] Not support AMR decoding\n", __func__); return 0;
    // Each byte holds two codes and each code gives a 2-byte sample, so 160 bytes become 320
    // samples or 640 bytes, which `out` has to hold.
    default: acodec_ima_adpcm_decode(in, out, object->block * 2, &object->adpcm); return object->block * 4;
    }
}

void acodec_destory(AcodecObject *object)
{
    ACODEC_REQUIRE(object, "0");
    switch (object->kind) {
    // Has to precede free(), as the encoder releases its memory through the operators stored in
    // the object.
    case kAcodecAac: object->aac_api.Uninit(object->aac_handle); break;
    case kAcodecAmr: Encoder_Interface_exit(object->amr_s.amr_fd); break;
    case kAcodecAdpcm: break;
    default:
        std::printf("[%s:%d] Unknown codec type: %d\n", __func__, __LINE__, object->kind);
        fatal("0", __func__);
    }
    std::free(object);
}

int acodec_get_blocksize(AcodecObject *object)
{
    ACODEC_REQUIRE(object, "0");
    return object->block;
}

void acodec_set_blocksize(AcodecObject *object, int samples)
{
    ACODEC_REQUIRE(object, "0");
    // Not checked against the codec. It changes how much AAC encoding and ADPCM decoding read and
    // write, so the caller's buffers must follow.
    object->block = samples;
}

int acodec_kind(const AcodecObject *object)
{
    ACODEC_REQUIRE(object, "0");
    return object->kind;
}

void g711_alaw_encode(int count, const int16_t *in, int16_t *out)
{
    for (int i = 0; i < count; ++i) {
        int sample = in[i];
        // Scales to 11 bits of magnitude, at most 2047; the complement keeps -32768 in range,
        // where negation would not.
        int ix = sample < 0 ? (~sample) >> 4 : sample >> 4; // ones' complement for negatives
        if (ix > 15) {
            int exponent = 1;
            // Halves until the value fits 16..31, counting the exponent. Sample 1000 gives 62,
            // then 31 with exponent 2; after the offset it is 0x2F, with the sign 0xAF and after
            // the XOR 0xFA.
            while (ix > 16 + 15) {
                ix >>= 1;
                ++exponent;
            }
            // The leading 1 is implied by a non-zero exponent, so it is not stored.
            ix -= 16;
            ix += exponent << 4;
        }
        if (sample >= 0)
            ix |= 0x80;
        // A-law inverts every other bit on the line.
        out[i] = static_cast<int16_t>((ix ^ 0x55) & 0xFF);
    }
}

void g711_ulaw_encode(int count, const int16_t *in, int16_t *out)
{
    for (int i = 0; i < count; ++i) {
        int sample = in[i];
        int magnitude = sample < 0 ? (~sample) >> 2 : sample >> 2; // 14 bits
        // The bias keeps the leading bit at position 5 or above, so the segment is at least 1.
        // Sample 1000 gives 250 + 33 = 283, segment 4 and code 0xCE.
        magnitude += 33;
        // Without the limit 8191 + 33 would reach segment 9 and make `high` negative.
        if (magnitude > 8191)
            magnitude = 8191;
        int segment = 1;
        for (int rest = magnitude >> 6; rest != 0; rest >>= 1)
            ++segment;
        int high = 8 - segment;
        int low = 15 - ((magnitude >> segment) & 0x0F);
        int code = (high << 4) | low;
        if (sample >= 0)
            code |= 0x80;
        out[i] = static_cast<int16_t>(code);
    }
}

void g711_alaw_decode(int count, const uint8_t *in, int16_t *out)
{
    for (int i = 0; i < count; ++i) {
        int code = in[i] ^ 0x55;
        int t = (code & 0x0F) << 4;
        int segment = (code & 0x70) >> 4;
        // Segment 0 is linear and only gets half a step, 8, to hit the middle of its interval. The
        // others also regain the implied leading bit, 0x100: 0xFA decodes to (240 + 264) << 1 =
        // 1008.
        if (segment == 0)
            t += 8;
        else
            t = (t + 0x108) << (segment - 1);
        out[i] = static_cast<int16_t>((code & 0x80) ? t : -t);
    }
}

void g711_ulaw_decode(int count, const uint8_t *in, int16_t *out)
{
    constexpr int kBias = 0x84;
    for (int i = 0; i < count; ++i) {
        // The code is stored inverted, so after this a set top bit means negative. 0xCE becomes
        // 0x31, then (8 + 132) << 3 = 1120, and less the bias 988.
        int code = ~in[i] & 0xFF;
        int t = (((code & 0x0F) << 3) + kBias) << ((code & 0x70) >> 4);
        out[i] = static_cast<int16_t>((code & 0x80) ? (kBias - t) : (t - kBias));
    }
}

namespace {

// Picks the code for one sample and moves the state exactly as ima_sample will. From a zero state,
// sample 100 with step 7 gives code 7, predictor 11 and index 8.
int ima_code(int sample, ImaAdpcmState *state)
{
    int step = kImaStep[state->index];
    int diff = sample - state->predicted;
    int code = 0;
    if (diff < 0) {
        code = 8;
        diff = -diff;
    }
    // Taken before the step is halved below; the decoder adds the same eighth for every code, even
    // 0.
    int moved = step >> 3;
    if (diff >= step) {
        code |= 4;
        diff -= step;
        moved += step;
    }
    step >>= 1;
    if (diff >= step) {
        code |= 2;
        diff -= step;
        moved += step;
    }
    step >>= 1;
    if (diff >= step) {
        code |= 1;
        moved += step;
    }
    // Uses the quantized move, not the true difference, since the decoder knows only the codes;
    // otherwise the two predictors would drift apart.
    state->predicted = clamp16((code & 8) ? state->predicted - moved : state->predicted + moved);
    int index = state->index + kImaIndex[code];
    state->index = static_cast<uint8_t>(index < 0 ? 0 : (index > 88 ? 88 : index));
    return code;
}

int16_t ima_sample(int code, ImaAdpcmState *state)
{
    int step = kImaStep[state->index];
    // Sums separately shifted parts, matching the encoder's truncation: step 7 with code 7 gives 0
    // + 7 + 3 + 1 = 11.
    int moved = step >> 3;
    if (code & 4)
        moved += step;
    if (code & 2)
        moved += step >> 1;
    if (code & 1)
        moved += step >> 2;
    state->predicted = clamp16((code & 8) ? state->predicted - moved : state->predicted + moved);
    int index = state->index + kImaIndex[code & 15];
    state->index = static_cast<uint8_t>(index < 0 ? 0 : (index > 88 ? 88 : index));
    return state->predicted;
}

} // namespace

void acodec_ima_adpcm_encode(const int16_t *samples, uint8_t *out, int count, ImaAdpcmState *state)
{
    for (int i = 0; i < count; ++i) {
        int code = ima_code(samples[i], state);
        // The even sample assigns the whole byte, so the buffer needs no clearing before the odd
        // one is merged in.
        if (i % 2 == 0)
            out[i / 2] = static_cast<uint8_t>(code << 4);
        else
            out[i / 2] |= static_cast<uint8_t>(code);
    }
}

void acodec_ima_adpcm_decode(const uint8_t *in, int16_t *samples, int count, ImaAdpcmState *state)
{
    // `count` is in samples, so (count + 1) / 2 bytes are read.
    for (int i = 0; i < count; ++i) {
        int code = i % 2 == 0 ? in[i / 2] >> 4 : in[i / 2] & 0x0F;
        samples[i] = ima_sample(code, state);
    }
}

void pcm16_from_be(int byte_count, const uint8_t *in, int16_t *out)
{
    // Stops before a lone last byte: 5 bytes give 2 samples.
    for (int i = 0; i + 1 < byte_count; i += 2)
        out[i / 2] = static_cast<int16_t>(load_be16(in + i));
}

void pcm16_from_le(int byte_count, const uint8_t *in, int16_t *out)
{
    for (int i = 0; i + 1 < byte_count; i += 2)
        out[i / 2] = static_cast<int16_t>(load_le16(in + i));
}

int acodec_amr_mode_from_bitrate(int bitrate)
{
    int best = 0;
    for (int mode = 0; mode < 8; ++mode) {
        if (kAmrRates[mode] == bitrate)
            return mode;
        // Strictly nearer, so the earlier and lower rate wins a tie: 4950 is 200 away from both
        // 4750 and 5150 and gives mode 0.
        if (std::abs(kAmrRates[mode] - bitrate) < std::abs(kAmrRates[best] - bitrate))
            best = mode;
    }
    std::fprintf(stderr, "Using bitrate %d\n", kAmrRates[best]);
    return best;
}
