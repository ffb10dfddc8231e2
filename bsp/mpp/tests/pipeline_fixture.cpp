/*
 * Brings up the media platform from sensor registration to the scaler channels, runs encoder
 * channels on it and turns their output back into pictures a test can measure. Pictures flow from
 * VI through VPSS group 0 into one VENC group per encoder channel; fetch copies a frame out of the
 * driver, and the decoders work on those copied bytes alone. Bring-up stops at its first failing
 * call and keeps that code, so bring_up_error has to be checked before a channel is started.
 * Channels must be started on a live Pipeline, because its destructor shuts down the media core
 * beneath them.
 */
#include "pipeline_fixture.h"

#include <cstring>
#include <sys/select.h>

extern "C" {
#include <libavcodec/avcodec.h>
}

namespace mpp_test {
namespace {

// The default callbacks return pointers to these objects, so they need static storage; each call
// resets its object before filling it in.
ISP_SNS_EXPOSURE_S g_exposure;
ISP_SNS_GAIN_S g_gain;

ISP_SNS_EXPOSURE_S *exposure_defaults(HI_S32) {
    g_exposure = ISP_SNS_EXPOSURE_S{};
    g_exposure.u16FullLinesStd = g_exposure.u16FullLines = 1125;
    return &g_exposure;
}
// Each gain is 1.0 in fixed point, that is, one shifted left by its own shift: 1 << 10 = 1024 for
// the sensor gains and 1 << 4 = 16 for the ISP gain. Change a shift and its gain together.
ISP_SNS_GAIN_S *gain_defaults(HI_S32) {
    g_gain = ISP_SNS_GAIN_S{};
    g_gain.u8AGainShift = g_gain.u8DGainShift = 10;
    g_gain.u8IspDGainShift = 4;
    g_gain.u32AGain = g_gain.u32DGain = 1024;
    g_gain.u32IspDGain = 16;
    return &g_gain;
}
HI_S32 isp_default(ISP_CMOS_DEFAULT_S *d) {
    d->au8Data[0] = 100;
    return 0;
}

// The fewest slots the ISP needs: the defaults and the tuning default.
ISP_SENSOR_EXP_FUNC_S test_sensor() {
    ISP_SENSOR_EXP_FUNC_S f{};
    f.pfn_get_exposure_defaults = exposure_defaults;
    f.pfn_get_gain_defaults = gain_defaults;
    f.pfn_get_isp_default = isp_default;
    return f;
}

// Fills the attribute block that belongs to the codec and leaves rate control zeroed; start_h264
// and start_mjpeg add theirs afterwards, while open_snapshot passes the result on as it is. The
// picture size is also the maximum size.
VENC_CHN_ATTR_S video_attr(HI_U32 type, int w, int h) {
    VENC_CHN_ATTR_S a{};
    a.stVeAttr.enType = type;
    if (type == PT_H264) {
        auto &v = a.stVeAttr.stAttrH264e;
        v.u32MaxPicWidth = v.u32PicWidth = HI_U32(w);
        v.u32MaxPicHeight = v.u32PicHeight = HI_U32(h);
        // Two bytes per pixel: 640x360 gives a buffer of 460800 bytes.
        v.u32BufSize = HI_U32(w * h * 2);
        v.u32Profile = 1;
        v.bByFrame = v.bMainStream = HI_TRUE;
    } else if (type == PT_MJPEG) {
        auto &v = a.stVeAttr.stAttrMjpeg;
        v.u32MaxPicWidth = v.u32PicWidth = HI_U32(w);
        v.u32MaxPicHeight = v.u32PicHeight = HI_U32(h);
        v.u32BufSize = HI_U32(w * h * 2);
        v.bByFrame = v.bMainStream = HI_TRUE;
    } else {
        auto &v = a.stVeAttr.stAttrJpeg;
        v.u32MaxPicWidth = v.u32PicWidth = HI_U32(w);
        v.u32MaxPicHeight = v.u32PicHeight = HI_U32(h);
        v.u32BufSize = HI_U32(w * h * 2);
        v.bByFrame = HI_TRUE;
    }
    return a;
}

// The group number equals the encoder channel number, since create_and_start creates and registers
// both under chn.
HI_S32 bind_venc(int grp, int vpss_chn) {
    MPP_CHN_S src{HI_ID_VPSS, 0, vpss_chn}, dst{HI_ID_GROUP, grp, 0};
    return HI_MPI_SYS_Bind(&src, &dst);
}

// The order matters: the group and channel must exist before they are registered with each other,
// and the binding comes last so that pictures arrive only at a finished channel. The first error
// code is returned and the later steps are skipped.
HI_S32 create_and_start(int chn, const VENC_CHN_ATTR_S &attr, int vpss_chn, HI_U32 max_streams, bool receive) {
    if (HI_S32 e = HI_MPI_VENC_CreateGroup(chn)) return e;
    if (HI_S32 e = HI_MPI_VENC_CreateChn(chn, &attr)) return e;
    if (HI_S32 e = HI_MPI_VENC_SetMaxStreamCnt(chn, max_streams)) return e;
    if (HI_S32 e = HI_MPI_VENC_RegisterChn(chn, chn)) return e;
    // Snapshot channels skip this: they are bound but take no pictures until the test starts
    // reception itself.
    if (receive)
        if (HI_S32 e = HI_MPI_VENC_StartRecvPic(chn)) return e;
    return bind_venc(chn, vpss_chn);
}

} // namespace

// The rectangle must lie inside the picture and must not be empty: nothing is clipped, and the sum
// is divided by w * h.
double DecodedPicture::mean_luma(int x0, int y0, int w, int h) const {
    double sum = 0;
    for (int yy = y0; yy < y0 + h; ++yy)
        for (int x = x0; x < x0 + w; ++x) sum += luma(x, yy);
    return sum / (double(w) * h);
}

HI_S32 start_media_core() {
    // Clears whatever an earlier test left running, because the buffer pools are configured anew
    // below. The results are ignored, as there may be nothing to shut down.
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
    VB_CONF_S vb{};
    vb.u32MaxPoolCnt = 128;
    // Twelve blocks of 1920 * 1080 * 2 = 4147200 bytes, enough for two bytes per pixel at the
    // largest sensor size the tests use.
    vb.astCommPool[0] = {1920 * 1080 * 2, 12, ""};
    if (HI_S32 e = HI_MPI_VB_SetConf(&vb)) return e;
    if (HI_S32 e = HI_MPI_VB_Init()) return e;
    MPP_SYS_CONF_S sys{16};
    if (HI_S32 e = HI_MPI_SYS_SetConf(&sys)) return e;
    return HI_MPI_SYS_Init();
}

void stop_media_core() {
    HI_MPI_SYS_Exit();
    HI_MPI_VB_Exit();
}

Pipeline::Pipeline(int width, int height, int fps) : width_(width), height_(height) {
    // Keeps the first non-zero code and returns false from then on, so the || chains below stop at
    // the failing call and the constructor returns.
    auto step = [&](HI_S32 e) {
        if (e && !error_) error_ = e;
        return error_ == 0;
    };
    if (!step(start_media_core())) return;
    const ISP_SENSOR_EXP_FUNC_S sensor = test_sensor();
    if (!step(HI_MPI_ISP_SensorRegCallBack(&sensor))) return;
    VI_DEV_ATTR_S dev{};
    dev.enIntfMode = 2;
    dev.au32CompMask[0] = 0xFFF00000;
    dev.u32HsyncAct = HI_U32(width);
    dev.u32VsyncVact = HI_U32(height);
    if (!step(HI_MPI_VI_SetDevAttr(0, &dev)) || !step(HI_MPI_VI_EnableDev(0))) return;
    if (!step(HI_MPI_ISP_Init())) return;
    ISP_IMAGE_ATTR_S image{HI_U16(width), HI_U16(height), HI_U16(fps), 0, 0};
    if (!step(HI_MPI_ISP_SetImageAttr(&image))) return;
    // The ISP loop occupies its own thread until HI_MPI_ISP_Exit ends it, and it starts only after
    // the ISP is initialised and knows the image size.
    isp_thread_ = std::thread([] { HI_MPI_ISP_Run(); });
    VI_CHN_ATTR_S chn{{0, 0, HI_U32(width), HI_U32(height)}, {HI_U32(width), HI_U32(height)}, 2, 19,
                      HI_FALSE, HI_FALSE, HI_FALSE, 30, 30};
    if (!step(HI_MPI_VI_SetChnAttr(0, &chn)) || !step(HI_MPI_VI_EnableChn(0))) return;
    VPSS_GRP_ATTR_S grp{HI_U32(width), HI_U32(height), 19, HI_FALSE, HI_FALSE, HI_TRUE, HI_TRUE, HI_TRUE, 0};
    if (!step(HI_MPI_VPSS_CreateGrp(0, &grp)) || !step(HI_MPI_VPSS_StartGrp(0))) return;
    MPP_CHN_S vi{HI_ID_VIU, 0, 0}, vpss{HI_ID_VPSS, 0, 0};
    if (!step(HI_MPI_SYS_Bind(&vi, &vpss))) return;
    VPSS_CHN_ATTR_S attr{HI_TRUE, HI_FALSE, {}};
    // A failure on channel 1 returns here, so none of the extension channels below gets
    // configured; the fault injection test counts on that.
    for (int c : {0, 1})
        if (!step(HI_MPI_VPSS_SetChnAttr(0, c, &attr)) || !step(HI_MPI_VPSS_EnableChn(0, c))) return;
    VPSS_EXT_CHN_ATTR_S ext{1, HI_U32(width), HI_U32(height), 30, 30, 19};
    for (int c : {3, 4, 5, 6})
        if (!step(HI_MPI_VPSS_SetExtChnAttr(0, c, &ext)) || !step(HI_MPI_VPSS_EnableChn(0, c))) return;
}

// HI_MPI_ISP_Exit has to come before the join, since it is what makes the thread's loop return;
// the other way round the join would wait forever. If bring-up failed before the thread was
// started, there is nothing to join.
Pipeline::~Pipeline() {
    HI_MPI_ISP_Exit();
    if (isp_thread_.joinable()) isp_thread_.join();
    stop_media_core();
}

// A mode other than VBR or FIXQP gets the CBR attributes, which also serve the default mode.
HI_S32 Pipeline::start_h264(int chn, int vpss_chn, int width, int height, int fps, int gop, HI_U32 rc_mode) {
    VENC_CHN_ATTR_S a = video_attr(PT_H264, width, height);
    a.stRcAttr.enRcMode = rc_mode;
    if (rc_mode == VENC_RC_MODE_H264VBR)
        a.stRcAttr.stAttrH264Vbr = {HI_U32(gop), 1, 30, HI_U32(fps), 4096, 51, 27};
    else if (rc_mode == VENC_RC_MODE_H264FIXQP)
        a.stRcAttr.stAttrH264FixQp = {HI_U32(gop), 30, HI_U32(fps), 20, 23};
    else
        a.stRcAttr.stAttrH264Cbr = {HI_U32(gop), 1, 30, HI_U32(fps), 2048, 1};
    // Room for about one second of frames, but at least five: 30 fps gives 30, 3 fps gives 5.
    return create_and_start(chn, a, vpss_chn, HI_U32(std::max(5, fps)), true);
}

HI_S32 Pipeline::start_mjpeg(int chn, int vpss_chn, int width, int height, int fps) {
    VENC_CHN_ATTR_S a = video_attr(PT_MJPEG, width, height);
    a.stRcAttr.enRcMode = VENC_RC_MODE_MJPEGVBR;
    a.stRcAttr.stAttrMjpegeVbr = {1, 30, HI_U32(fps), 12288, 50, 40};
    return create_and_start(chn, a, vpss_chn, HI_U32(std::max(5, fps)), true);
}

HI_S32 Pipeline::open_snapshot(int chn, int vpss_chn, int width, int height) {
    return create_and_start(chn, video_attr(PT_JPEG, width, height), vpss_chn, 1, false);
}

// Undoes create_and_start from the last step back. The binding goes first so that no new pictures
// arrive, and vpss_chn must be the channel it was started with.
void Pipeline::stop_channel(int chn, int vpss_chn) {
    MPP_CHN_S src{HI_ID_VPSS, 0, vpss_chn}, dst{HI_ID_GROUP, chn, 0};
    HI_MPI_SYS_UnBind(&src, &dst);
    HI_MPI_VENC_StopRecvPic(chn);
    HI_MPI_VENC_UnRegisterChn(chn);
    HI_MPI_VENC_DestroyChn(chn);
    HI_MPI_VENC_DestroyGroup(chn);
}

std::optional<EncodedFrame> fetch(int chn, std::chrono::milliseconds timeout) {
    const int fd = HI_MPI_VENC_GetFd(chn);
    if (fd < 0) return std::nullopt;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(fd, &set);
    // Splits milliseconds into seconds and microseconds: 1500 ms becomes 1 s and 500000 us.
    timeval tv{static_cast<time_t>(timeout.count() / 1000), static_cast<suseconds_t>(timeout.count() % 1000 * 1000)};
    if (select(fd + 1, &set, nullptr, nullptr, &tv) <= 0) return std::nullopt;
    // The query tells how many packs the frame has, so the array can be sized before GetStream
    // fills it. A count of zero returns early, which keeps packs[0] below valid.
    VENC_CHN_STAT_S stat{};
    if (HI_MPI_VENC_Query(chn, &stat) != 0 || stat.u32CurPacks == 0) return std::nullopt;
    std::vector<VENC_PACK_S> packs(stat.u32CurPacks);
    VENC_STREAM_S stream{};
    stream.pstPack = packs.data();
    stream.u32PackCount = stat.u32CurPacks;
    if (HI_MPI_VENC_GetStream(chn, &stream, HI_TRUE) != 0) return std::nullopt;
    EncodedFrame f;
    f.pts = packs[0].u64PTS;
    for (HI_U32 i = 0; i < stream.u32PackCount; ++i) {
        const VENC_PACK_S &p = packs[i];
        f.bytes.insert(f.bytes.end(), p.pu8Addr[0], p.pu8Addr[0] + p.u32Len[0]);
        // A pack can come in two pieces; the second is appended directly behind the first, so the
        // copy is contiguous.
        if (p.u32Len[1]) {
            f.bytes.insert(f.bytes.end(), p.pu8Addr[1], p.pu8Addr[1] + p.u32Len[1]);
            f.second_part_seen = true;
        }
        f.types.push_back(p.DataType.enH264EType);
    }
    // Releasing comes after the copying, because the pack addresses point into the channel's own
    // buffer. If the release fails, the copied frame is dropped too.
    if (HI_MPI_VENC_ReleaseStream(chn, &stream) != 0) return std::nullopt;
    return f;
}

namespace {

DecodedPicture copy_frame(const AVFrame *fr) {
    DecodedPicture p;
    p.width = fr->width;
    p.height = fr->height;
    auto plane = [&](int i, int w, int h) {
        std::vector<uint8_t> out(static_cast<size_t>(w) * h);
        // Rows are copied one at a time because linesize may be larger than the visible width; the
        // result has no padding, as luma() expects.
        for (int r = 0; r < h; ++r) memcpy(out.data() + static_cast<size_t>(r) * w, fr->data[i] + r * fr->linesize[i], w);
        return out;
    };
    p.y = plane(0, fr->width, fr->height);
    // Chroma has half the size in both directions: 640x360 luma comes with 320x180 planes.
    p.u = plane(1, fr->width / 2, fr->height / 2);
    p.v = plane(2, fr->width / 2, fr->height / 2);
    return p;
}

std::vector<DecodedPicture> decode(AVCodecID id, const std::vector<uint8_t> &data) {
    std::vector<DecodedPicture> out;
    const AVCodec *codec = avcodec_find_decoder(id);
    AVCodecContext *ctx = avcodec_alloc_context3(codec);
    if (!ctx || avcodec_open2(ctx, codec, nullptr) < 0) return out;
    AVPacket *pkt = av_packet_alloc();
    AVFrame *fr = av_frame_alloc();
    AVCodecParserContext *parser = av_parser_init(id);
    std::vector<uint8_t> padded(data);
    // libavcodec may read past the end of its input, so zeroed padding follows the data. left
    // still counts only the real bytes.
    padded.resize(data.size() + AV_INPUT_BUFFER_PADDING_SIZE);
    auto drain = [&] {
        while (avcodec_receive_frame(ctx, fr) == 0) out.push_back(copy_frame(fr));
    };
    // The parser cuts the byte stream into pictures, as a player's demuxer would.
    const uint8_t *at = padded.data();
    int left = static_cast<int>(data.size());
    // The parser knows that a picture has ended only when the next one begins, so one more round
    // with empty input makes it hand over the last picture.
    for (bool flushing = false; parser;) {
        uint8_t *chunk = nullptr;
        int chunk_size = 0;
        const int used = av_parser_parse2(parser, ctx, &chunk, &chunk_size, flushing ? nullptr : at, flushing ? 0 : left,
                                          AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (used < 0) break;
        at += used;
        left -= used;
        if (chunk_size > 0) {
            pkt->data = chunk;
            pkt->size = chunk_size;
            if (avcodec_send_packet(ctx, pkt) == 0) drain();
        }
        if (flushing) break;
        if (left == 0) flushing = true;
    }
    // An empty packet tells the decoder that the stream has ended, and the last drain collects the
    // pictures it still held back.
    avcodec_send_packet(ctx, nullptr);
    drain();
    if (parser) av_parser_close(parser);
    av_frame_free(&fr);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return out;
}

} // namespace

std::vector<DecodedPicture> decode_h264(const std::vector<uint8_t> &stream) { return decode(AV_CODEC_ID_H264, stream); }

std::optional<DecodedPicture> decode_jpeg(const std::vector<uint8_t> &jpeg) {
    auto pics = decode(AV_CODEC_ID_MJPEG, jpeg);
    if (pics.empty()) return std::nullopt;
    return pics.front();
}

std::vector<int> nal_types(const std::vector<uint8_t> &s) {
    std::vector<int> out;
    for (size_t i = 0; i + 3 < s.size(); ++i) {
        if (s[i] == 0 && s[i + 1] == 0 && s[i + 2] == 1) {
            const bool four = i > 0 && s[i - 1] == 0;
            // The low five bits of the byte after the start code are the type: 0x67 gives 7 (SPS),
            // 0x65 gives 5 (IDR).
            out.push_back(four ? (s[i + 3] & 0x1F) : -1);
            // Together with the loop's own step this moves on to the NAL header byte.
            i += 2;
        }
    }
    return out;
}

} // namespace mpp_test
