// A codec for the tests of the encoder framework: paces frames at the stream's frame
// rate on a timer descriptor (its FrameFd), gives a codec-configuration block, a key frame every `key_interval` frames (or
// when forced), JPEG-like snapshots, and fails on request.
#pragma once

#include "encoder_codec.h"

#include <atomic>
#include <cstdint>

struct TestCodecControl {
    std::atomic<int> fail_init{0};
    std::atomic<int> fail_encode{0};
    std::atomic<int> fail_get_buffer{0};
    std::atomic<int> fail_snapshot{0};
    std::atomic<int> no_frames{0};     // GetBuffer gives size 0
    std::atomic<int> frame_size{1000}; // payload bytes
    std::atomic<int> key_interval{10};
    std::atomic<int> instances{0};     // codec instances alive
    std::atomic<int> max_instances{0}; // >0: Init fails with that many alive (one encoder per image)
    std::atomic<int> set_options_calls{0};
    // 1: the encoder gives no frame until it is 0 again (its descriptor stays unreadable,
    // and GetBuffer called anyway waits); held_waits counts the waits that met the hold.
    std::atomic<int> hold_frames{0};
    std::atomic<int> held_waits{0};

    void reset();
};

extern TestCodecControl g_test_codec;

// Payload of a test frame: frame number (little-endian) at 0, key flag at 4, then a
// pattern derived from the frame number, so a reader can check every byte.
uint8_t test_codec_payload_byte(uint32_t frame_number, uint32_t offset);

// Codec configuration block of every instance: SPS 67 01 02, PPS 68 03.
inline constexpr uint8_t kTestCodecConfig[] = {3, 0, 0, 0, 0x67, 1, 2, 2, 0, 0, 0, 0x68, 3};

// Registers "TEST", "TESTB" and a codec named "JPEG" (snapshots and quality matching).
void test_codec_register();
