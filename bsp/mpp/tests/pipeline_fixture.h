// Brings the platform up the way the video pipeline does (media core, sensor
// registration, VI, ISP run thread, VPSS group 0 with channels 0, 1, 3-6) and takes
// encoded frames from VENC channels through their descriptors.
#pragma once

#include "mpi_isp.h"
#include "mpi_sys.h"
#include "mpi_venc.h"
#include "mpi_vi.h"
#include "mpi_vpss.h"

#include <chrono>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

namespace mpp_test {

struct EncodedFrame {
    std::vector<uint8_t> bytes;   // all packs in order, both parts
    std::vector<uint32_t> types;  // data type per pack
    uint64_t pts = 0;
    bool second_part_seen = false;
};

// A decoded picture (planar 4:2:0 as the decoder gives it).
struct DecodedPicture {
    int width = 0, height = 0;
    std::vector<uint8_t> y, u, v;
    int luma(int x, int yy) const { return y[static_cast<size_t>(yy) * width + x]; }
    double mean_luma(int x0, int y0, int w, int h) const;
};

HI_S32 start_media_core();
void stop_media_core();

class Pipeline {
public:
    explicit Pipeline(int width, int height, int fps = 30);
    ~Pipeline();
    HI_S32 start_h264(int chn, int vpss_chn, int width, int height, int fps, int gop, HI_U32 rc_mode = VENC_RC_MODE_H264CBRv2);
    HI_S32 start_mjpeg(int chn, int vpss_chn, int width, int height, int fps);
    HI_S32 open_snapshot(int chn, int vpss_chn, int width, int height);
    void stop_channel(int chn, int vpss_chn);
    HI_S32 bring_up_error() const { return error_; }
    int width() const { return width_; }
    int height() const { return height_; }

private:
    int width_, height_;
    HI_S32 error_ = 0;
    std::thread isp_thread_;
};

// Waits on the channel's descriptor and fetches one frame; nullopt after `timeout`.
std::optional<EncodedFrame> fetch(int chn, std::chrono::milliseconds timeout = std::chrono::seconds(10));

std::vector<DecodedPicture> decode_h264(const std::vector<uint8_t> &stream);
std::optional<DecodedPicture> decode_jpeg(const std::vector<uint8_t> &jpeg);

// NAL unit types of an Annex B stream with four-byte start codes (-1 marks a three-byte one).
std::vector<int> nal_types(const std::vector<uint8_t> &stream);

} // namespace mpp_test
