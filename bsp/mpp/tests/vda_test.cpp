// Detection unit: the rules its callers rely on, the SAD map of known pictures, the
// interval and the record queue, and motion found in the virtual sensor's own pictures.
#include "internal.h"
#include "mpi_vda.h"
#include "pipeline_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <poll.h>

using namespace mpp_test;
using mpp::internal::make_picture;
using mpp::internal::vda_receive;

namespace {

// Builds attributes that a channel accepts at sizes within the limit, so that a test changes just
// the property it is about. By default each picture is analysed, into 8-bit values, with up to
// eight records waiting.
VDA_CHN_ATTR_S md_attr(HI_U32 width, HI_U32 height, HI_U32 interval = 1, HI_U32 bits = VDA_MB_SAD_8BIT,
                       HI_U32 buffers = 8) {
    VDA_CHN_ATTR_S a{};
    a.enWorkMode = VDA_WORK_MODE_MD;
    a.stMdAttr = {VDA_ALG_BG, VDA_MB_16PIXEL, bits, VDA_REF_MODE_DYNAMIC, buffers, interval, 128, 100, 128};
    a.u32Width = width;
    a.u32Height = height;
    return a;
}

// With the default timeout of 0 this only samples the state and returns at once. A poll that fails
// or times out counts as not readable.
bool readable(int fd, int timeout_ms = 0) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, timeout_ms) == 1;
}

// A flat grey picture; `blocks` lists macroblocks (column, row) raised by `delta`.
mpp::internal::PictureRef picture(int width, int height, uint64_t pts, std::initializer_list<std::pair<int, int>> blocks = {},
                                  int delta = 0) {
    auto p = make_picture(width, height);
    // Luma starts at 0, so writing delta into a block is the same as raising it by delta. Rows are
    // taken to be exactly width bytes apart.
    std::memset(p->y(), 0, static_cast<size_t>(width) * height);
    // 128 is neutral chroma. The interleaved 4:2:0 plane holds half as many bytes as the luma
    // plane.
    std::memset(p->uv(), 128, static_cast<size_t>(width) * height / 2);
    // Blocks must lie wholly inside the picture, as nothing is clipped. In an 80 x 48 picture,
    // block (4, 2) covers columns 64 to 79 and rows 32 to 47, the bottom right corner.
    for (auto [column, row] : blocks)
        for (int y = row * 16; y < row * 16 + 16; ++y) std::memset(p->y() + y * width + column * 16, delta, 16);
    p->pts = pts;
    return p;
}

// Gives each test a newly started core. Channels that a test leaves behind, as the record queue
// test does, are left to stop_media_core.
class Vda : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(start_media_core(), 0); }
    void TearDown() override { stop_media_core(); }
};

TEST_F(Vda, ChannelAttributesBindingAndEmptyQueueFollowTheRules) {
    struct Case {
        const char *what;
        VDA_CHN_ATTR_S attr;
        HI_S32 result;
    };
    // Each set differs from the accepted 960 x 576 one in a single respect, so the error code can
    // be tied to it. 976 is one macroblock more than the widest allowed picture.
    VDA_CHN_ATTR_S od = md_attr(960, 576), small_mb = md_attr(960, 576), static_ref = md_attr(960, 576),
                   wide = md_attr(976, 576), no_buffers = md_attr(960, 576, 5, VDA_MB_SAD_8BIT, 0),
                   no_interval = md_attr(960, 576, 0);
    od.enWorkMode = VDA_WORK_MODE_OD;
    small_mb.stMdAttr.enMbSize = VDA_MB_8PIXEL;
    static_ref.stMdAttr.enRefMode = VDA_REF_MODE_STATIC;
    const Case cases[] = {
        {"occlusion mode", od, HI_DEF_ERR(HI_ID_VDA, EN_ERR_NOT_SUPPORT)},
        {"8-pixel macroblocks", small_mb, HI_DEF_ERR(HI_ID_VDA, EN_ERR_NOT_SUPPORT)},
        {"static reference", static_ref, HI_DEF_ERR(HI_ID_VDA, EN_ERR_NOT_SUPPORT)},
        {"wider than 960", wide, HI_DEF_ERR(HI_ID_VDA, EN_ERR_ILLEGAL_PARAM)},
        {"no buffers", no_buffers, HI_DEF_ERR(HI_ID_VDA, EN_ERR_ILLEGAL_PARAM)},
        {"interval 0", no_interval, HI_DEF_ERR(HI_ID_VDA, EN_ERR_ILLEGAL_PARAM)},
    };
    // All refusals aim at channel 0, and the successful creation below shows that none of them
    // left it half created.
    for (const Case &c : cases) EXPECT_EQ(HI_MPI_VDA_CreateChn(0, &c.attr), c.result) << c.what;

    const VDA_CHN_ATTR_S attr = md_attr(960, 576, 5);
    // Channel numbers start at 0, so the maximum count is itself the first number out of range.
    EXPECT_EQ(HI_MPI_VDA_CreateChn(VDA_MAX_CHN_NUM, &attr), HI_DEF_ERR(HI_ID_VDA, EN_ERR_INVALID_CHNID));
    EXPECT_EQ(HI_MPI_VDA_StartRecvPic(0), HI_DEF_ERR(HI_ID_VDA, EN_ERR_UNEXIST));
    ASSERT_EQ(HI_MPI_VDA_CreateChn(0, &attr), 0);
    EXPECT_EQ(HI_MPI_VDA_CreateChn(0, &attr), HI_DEF_ERR(HI_ID_VDA, EN_ERR_EXIST));
    VDA_CHN_ATTR_S read{};
    ASSERT_EQ(HI_MPI_VDA_GetChnAttr(0, &read), 0);
    EXPECT_EQ(read.u32Width, 960u);
    EXPECT_EQ(read.u32Height, 576u);
    EXPECT_EQ(read.stMdAttr.u32VdaIntvl, 5u);
    const VDA_CHN_ATTR_S resized = md_attr(640, 576);
    EXPECT_EQ(HI_MPI_VDA_SetChnAttr(0, &resized), HI_DEF_ERR(HI_ID_VDA, EN_ERR_NOT_PERM)) << "the size is fixed";

    // The last number is the channel. Binding vi to vda1 breaks the rule of equal numbers; vi1 to
    // vda1 keeps that rule and so shows the second one, that video input channel 1 does not exist.
    MPP_CHN_S vi{HI_ID_VIU, 0, 0}, vda0{HI_ID_VDA, 0, 0}, vda1{HI_ID_VDA, 0, 1}, vi1{HI_ID_VIU, 0, 1};
    EXPECT_NE(HI_MPI_SYS_Bind(&vi, &vda1), 0) << "channel numbers must match";
    EXPECT_NE(HI_MPI_SYS_Bind(&vi1, &vda1), 0) << "the video input has one channel";
    EXPECT_EQ(HI_MPI_SYS_Bind(&vi, &vda0), 0);
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vi, &vda0), 0);

    const int fd = HI_MPI_VDA_GetFd(0);
    ASSERT_GE(fd, 0);
    EXPECT_FALSE(readable(fd));
    VDA_DATA_S data{};
    // An empty queue is reported at once instead of waiting for a record; waiting is done on the
    // descriptor.
    EXPECT_EQ(HI_MPI_VDA_GetData(0, &data), HI_DEF_ERR(HI_ID_VDA, EN_ERR_BUF_EMPTY));
    EXPECT_EQ(HI_MPI_VDA_ReleaseData(0, &data), HI_DEF_ERR(HI_ID_VDA, EN_ERR_ILLEGAL_PARAM)) << "never handed out";
    EXPECT_EQ(HI_MPI_VDA_DestroyChn(0), 0);
    EXPECT_EQ(HI_MPI_VDA_DestroyChn(0), HI_DEF_ERR(HI_ID_VDA, EN_ERR_UNEXIST));
}

// Feeds pictures straight into channel 1 without a binding, so each reference and each changed
// block is known. Every case runs the same three pictures: a reference, one with two changed
// blocks, and a repeat of that one.
TEST_F(Vda, SadMapHoldsEachMacroblocksDifferenceAtTheRecordsStride) {
    // A macroblock has 256 pixels. A difference of 40 sums to 10240, kept as it is in 16 bits and
    // divided by 256 to give 40 in 8 bits. The full swing sums to 65280, which still fits a 16-bit
    // word.
    struct Case {
        const char *what;
        HI_U32 bits;
        int delta;
        uint32_t expected; // value of each changed macroblock
    } cases[] = {
        {"8-bit: the mean difference", VDA_MB_SAD_8BIT, 40, 40},
        {"8-bit: full swing", VDA_MB_SAD_8BIT, 255, 255},
        {"16-bit: the sum", VDA_MB_SAD_16BIT, 40, 40 * 256},
        {"16-bit: full swing", VDA_MB_SAD_16BIT, 255, 255 * 256},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const VDA_CHN_ATTR_S attr = md_attr(80, 48, 1, c.bits); // 5 x 3 macroblocks
        ASSERT_EQ(HI_MPI_VDA_CreateChn(1, &attr), 0);
        ASSERT_EQ(HI_MPI_VDA_StartRecvPic(1), 0);
        vda_receive(1, picture(80, 48, 1));
        VDA_DATA_S data{};
        EXPECT_EQ(HI_MPI_VDA_GetData(1, &data), HI_DEF_ERR(HI_ID_VDA, EN_ERR_BUF_EMPTY)) << "the first picture is the reference";
        // The two blocks sit at unlike columns and rows, one of them in the last corner, so
        // exchanged axes or a wrong stride would move a value to a place where 0 is expected.
        vda_receive(1, picture(80, 48, 2, {{1, 0}, {4, 2}}, c.delta));
        ASSERT_TRUE(readable(HI_MPI_VDA_GetFd(1)));
        ASSERT_EQ(HI_MPI_VDA_GetData(1, &data), 0);
        // Taking the only record clears the descriptor at once, although the record has not been
        // released yet.
        EXPECT_FALSE(readable(HI_MPI_VDA_GetFd(1)));
        EXPECT_EQ(data.u32MbWidth, 5u);
        EXPECT_EQ(data.u32MbHeight, 3u);
        EXPECT_EQ(data.enMbSadBits, c.bits);
        EXPECT_EQ(data.u64Pts, 2u);
        // A row may be padded, so the stride is only bounded from below: 5 bytes for 8-bit values,
        // 10 for 16-bit ones. The loop steps by the stride, not by the width.
        EXPECT_GE(data.u32Stride, data.u32MbWidth * (c.bits == VDA_MB_SAD_16BIT ? 2 : 1));
        for (HI_U32 row = 0; row < 3; ++row)
            for (HI_U32 column = 0; column < 5; ++column) {
                const uint8_t *at = static_cast<const uint8_t *>(data.pAddr) + row * data.u32Stride;
                uint32_t value = at[column];
                if (c.bits == VDA_MB_SAD_16BIT) {
                    uint16_t word;
                    // Copied out because the address is only known as bytes; reading it through a
                    // 16-bit pointer would assume an alignment and a type that nothing here
                    // promises.
                    std::memcpy(&word, at + 2 * column, 2);
                    value = word;
                }
                const bool changed = (column == 1 && row == 0) || (column == 4 && row == 2);
                EXPECT_EQ(value, changed ? c.expected : 0u) << "macroblock " << column << "," << row;
            }
        EXPECT_EQ(HI_MPI_VDA_ReleaseData(1, &data), 0);
        // Same content as picture 2. Measured against picture 1, the 8-bit map would hold delta in
        // macroblock 1 again; 0 shows that picture 2 has become the reference.
        vda_receive(1, picture(80, 48, 3, {{1, 0}, {4, 2}}, c.delta));
        ASSERT_EQ(HI_MPI_VDA_GetData(1, &data), 0);
        EXPECT_EQ(static_cast<const uint8_t *>(data.pAddr)[1], 0) << "compared with the previous picture";
        EXPECT_EQ(HI_MPI_VDA_ReleaseData(1, &data), 0);
        // Frees channel 1 so that the next case can create it with another value size.
        EXPECT_EQ(HI_MPI_VDA_DestroyChn(1), 0);
    }
}

TEST_F(Vda, EveryNthPictureIsAnalysedAndAtMostTheBufferCountWaits) {
    const VDA_CHN_ATTR_S attr = md_attr(32, 32, 5, VDA_MB_SAD_8BIT, 8);
    ASSERT_EQ(HI_MPI_VDA_CreateChn(0, &attr), 0);
    // Handed in before reception starts, so it must neither give a record nor count towards the
    // interval.
    vda_receive(0, picture(32, 32, 0));
    VDA_DATA_S data{};
    EXPECT_EQ(HI_MPI_VDA_GetData(0, &data), HI_DEF_ERR(HI_ID_VDA, EN_ERR_BUF_EMPTY)) << "not receiving yet";
    ASSERT_EQ(HI_MPI_VDA_StartRecvPic(0), 0);
    // Pictures 0, 5, 10, ... are analysed: 0 is the reference, each later one a record.
    for (uint64_t n = 0; n < 5 * 12 + 1; ++n) vda_receive(0, picture(32, 32, n, {{0, 0}}, n % 10 == 5 ? 200 : 0));
    // The 61 pictures contain 13 analysed ones, numbers 0 to 60 in steps of 5: one reference and
    // 12 records. Only 8 may wait, so those stamped 5, 10, 15 and 20 have made way for newer ones.
    std::vector<uint64_t> stamps;
    while (HI_MPI_VDA_GetData(0, &data) == 0) {
        stamps.push_back(data.u64Pts);
        // Analysed pictures alternate between 0 and 200 in this block, and the absolute difference
        // is 200 in both directions, so every surviving record has the same value.
        EXPECT_EQ(static_cast<const uint8_t *>(data.pAddr)[0], 200) << "picture " << data.u64Pts;
        EXPECT_EQ(HI_MPI_VDA_ReleaseData(0, &data), 0);
    }
    EXPECT_EQ(stamps, (std::vector<uint64_t>{25, 30, 35, 40, 45, 50, 55, 60})) << "12 records, the oldest 4 dropped";
    EXPECT_FALSE(readable(HI_MPI_VDA_GetFd(0)));

    ASSERT_EQ(HI_MPI_VDA_StopRecvPic(0), 0);
    // Differs from the last analysed picture, so a channel that was still receiving could not pass
    // it off as unchanged.
    vda_receive(0, picture(32, 32, 100, {{0, 0}}, 200));
    EXPECT_EQ(HI_MPI_VDA_GetData(0, &data), HI_DEF_ERR(HI_ID_VDA, EN_ERR_BUF_EMPTY)) << "stopped";
    ASSERT_EQ(HI_MPI_VDA_StartRecvPic(0), 0);
    vda_receive(0, picture(32, 32, 101));
    EXPECT_EQ(HI_MPI_VDA_GetData(0, &data), HI_DEF_ERR(HI_ID_VDA, EN_ERR_BUF_EMPTY)) << "a restart needs a new reference";
}

// Runs the detection unit on pictures from the bound video input instead of handmade ones. The
// test therefore waits on the descriptor for each record and judges regions of the map, not exact
// values.
TEST(VdaPipeline, SensorPicturesGiveMotionWhereThePatternMovesAndNoneWhereItStands) {
    Pipeline pipeline(1920, 1080);
    ASSERT_EQ(pipeline.bring_up_error(), 0);
    const VDA_CHN_ATTR_S attr = md_attr(960, 576, 5);
    ASSERT_EQ(HI_MPI_VDA_CreateChn(0, &attr), 0);
    MPP_CHN_S vi{HI_ID_VIU, 0, 0}, vda{HI_ID_VDA, 0, 0};
    ASSERT_EQ(HI_MPI_SYS_Bind(&vi, &vda), 0);
    ASSERT_EQ(HI_MPI_VDA_StartRecvPic(0), 0);
    // The fourth record: the exposure has settled by then.
    VDA_DATA_S data{};
    // Each pass gives back the previous record before it waits for the next; the first pass has
    // none to give back. The fourth stays held after the loop because the map is read through its
    // address below.
    for (int record = 0; record < 4; ++record) {
        if (record > 0) {
            ASSERT_EQ(HI_MPI_VDA_ReleaseData(0, &data), 0);
        }
        ASSERT_TRUE(readable(HI_MPI_VDA_GetFd(0), 20000)) << "record " << record << " within 20 s";
        ASSERT_EQ(HI_MPI_VDA_GetData(0, &data), 0);
    }
    // 960 / 16 = 60 columns and 576 / 16 = 36 rows.
    ASSERT_EQ(data.u32MbWidth, 60u);
    ASSERT_EQ(data.u32MbHeight, 36u);
    // The black band at the top (a quarter of the height: 9 rows) with its fixed marker
    // stands; the colour bars below it scroll sideways.
    auto sad = [&](int column, int row) { return static_cast<const uint8_t *>(data.pAddr)[row * data.u32Stride + column]; };
    // Rows 0 to 7 lie inside the 9-row band and rows 10 to 24 inside the bars, so the blocks
    // around the edge between them are left out. The still part must be exactly 0, while the bars
    // count only above a mean difference of 5.
    int still_moving = 0, bars_moving = 0;
    for (int column = 0; column < 60; ++column) {
        for (int row = 0; row < 8; ++row) still_moving += sad(column, row) > 0;
        for (int row = 10; row < 25; ++row) bars_moving += sad(column, row) > 5;
    }
    EXPECT_EQ(still_moving, 0);
    EXPECT_GT(bars_moving, 0);
    // The map is no longer needed from here on. The remaining calls undo the set-up in reverse:
    // stop, unbind, destroy.
    EXPECT_EQ(HI_MPI_VDA_ReleaseData(0, &data), 0);
    EXPECT_EQ(HI_MPI_VDA_StopRecvPic(0), 0);
    EXPECT_EQ(HI_MPI_SYS_UnBind(&vi, &vda), 0);
    EXPECT_EQ(HI_MPI_VDA_DestroyChn(0), 0);
}

} // namespace
