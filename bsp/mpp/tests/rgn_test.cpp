// Region unit: the rules its callers rely on, and what covers and overlays do to the
// encoded pictures (decoded with libavcodec).
#include "mpi_region.h"
#include "mpp_journal.h"
#include "pipeline_fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace mpp_test;

namespace {

// Describes an overlay of w by h pixels in a 16-bit format with one alpha bit; that bit selects
// which of the two alphas from overlay_display applies.
RGN_ATTR_S overlay_attr(HI_U32 w, HI_U32 h) {
    RGN_ATTR_S a{};
    a.enType = OVERLAY_RGN;
    a.unAttr.stOverlay = {PIXEL_FORMAT_RGB_1555, 0, {w, h}};
    return a;
}

// fg is the alpha of pixels whose alpha bit is set, bg that of pixels whose bit is clear. The
// scale ends at 128, which is opaque.
RGN_CHN_ATTR_S overlay_display(int x, int y, HI_U32 fg, HI_U32 bg, HI_BOOL show = HI_TRUE) {
    RGN_CHN_ATTR_S d{};
    d.bShow = show;
    d.enType = OVERLAY_RGN;
    d.unChnAttr.stOverlayChn = {{x, y}, fg, bg, 0, {HI_FALSE, 0}};
    return d;
}

// Unlike an overlay, a cover gets its rectangle and colour when it is attached; colour is written
// as 0xRRGGBB.
RGN_CHN_ATTR_S cover_display(RECT_S rect, HI_U32 colour, HI_BOOL show = HI_TRUE) {
    RGN_CHN_ATTR_S d{};
    d.bShow = show;
    d.enType = COVER_RGN;
    d.unChnAttr.stCoverChn = {rect, colour, 3};
    return d;
}

// The two attachment points: overlays go on an encoder group, covers on the video input, ahead of
// the groups.
constexpr MPP_CHN_S kGroup3{HI_ID_GROUP, 3, 0};
constexpr MPP_CHN_S kVi0{HI_ID_VIU, 0, 0};

// Starts only the media core, since these rules can be checked without a picture passing through.
class RegionRules : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(start_media_core(), 0); }
    void TearDown() override { stop_media_core(); }
};

TEST_F(RegionRules, HandlesTypesSizesAndAttachmentsFollowTheRules) {
    const RGN_ATTR_S ov = overlay_attr(64, 32);
    RGN_ATTR_S cover{};
    cover.enType = COVER_RGN;
    // Sized for the taller bitmap, so both bitmaps can share the buffer.
    std::vector<uint16_t> pixels(64 * 34, 0x8000);
    BITMAP_S too_tall{PIXEL_FORMAT_RGB_1555, 64, 34, pixels.data()};
    BITMAP_S fits{PIXEL_FORMAT_RGB_1555, 60, 30, pixels.data()};
    RGN_ATTR_S odd = overlay_attr(63, 32);
    RGN_CHN_ATTR_S read{};
    const RGN_CHN_ATTR_S shown = overlay_display(8, 12, 128, 64);
    const RGN_CHN_ATTR_S too_opaque = overlay_display(8, 12, 129, 64);

    EXPECT_EQ(HI_MPI_RGN_Create(100, &ov), 0);
    EXPECT_EQ(HI_MPI_RGN_Create(100, &ov), HI_DEF_ERR(HI_ID_RGN, EN_ERR_EXIST)) << "an existing handle";
    EXPECT_NE(HI_MPI_RGN_Create(1024, &ov), 0) << "handles end at 1023";
    EXPECT_NE(HI_MPI_RGN_Create(-1, &ov), 0);
    EXPECT_NE(HI_MPI_RGN_Create(101, &odd), 0) << "odd width";
    // A cover is created without a size.
    EXPECT_EQ(HI_MPI_RGN_Create(5, &cover), 0);

    EXPECT_NE(HI_MPI_RGN_SetBitMap(100, &too_tall), 0) << "bitmap larger than the region";
    EXPECT_EQ(HI_MPI_RGN_SetBitMap(100, &fits), 0);
    EXPECT_NE(HI_MPI_RGN_SetBitMap(5, &fits), 0) << "covers take no bitmap";

    EXPECT_NE(HI_MPI_RGN_GetDisplayAttr(100, &kGroup3, &read), 0) << "not attached yet";
    EXPECT_NE(HI_MPI_RGN_AttachToChn(100, &kVi0, &shown), 0) << "an overlay on the video input";
    EXPECT_NE(HI_MPI_RGN_AttachToChn(100, &kGroup3, &too_opaque), 0) << "alpha above 128";
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(100, &kGroup3, &shown), 0);
    // Differs from the first display in position, background alpha and visibility, so the values
    // read back show which call they come from.
    const RGN_CHN_ATTR_S moved = overlay_display(16, 20, 128, 0, HI_FALSE);
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(100, &kGroup3, &moved), 0) << "attaching again updates";
    ASSERT_EQ(HI_MPI_RGN_GetDisplayAttr(100, &kGroup3, &read), 0);
    EXPECT_EQ(read.bShow, HI_FALSE);
    EXPECT_EQ(read.unChnAttr.stOverlayChn.stPoint.s32X, 16);
    EXPECT_EQ(read.unChnAttr.stOverlayChn.u32BgAlpha, 0u);

    // The attachment belongs to the group's address: a group that comes and goes keeps it.
    ASSERT_EQ(HI_MPI_VENC_CreateGroup(3), 0);
    ASSERT_EQ(HI_MPI_VENC_DestroyGroup(3), 0);
    EXPECT_EQ(HI_MPI_RGN_GetDisplayAttr(100, &kGroup3, &read), 0);

    EXPECT_EQ(HI_MPI_RGN_Destroy(100), 0);
    EXPECT_NE(HI_MPI_RGN_GetDisplayAttr(100, &kGroup3, &read), 0) << "destroy detaches everywhere";
    // Would fail with the EXIST error seen above if the handle were still taken.
    EXPECT_EQ(HI_MPI_RGN_Create(100, &ov), 0) << "the handle is free again";
}

TEST_F(RegionRules, CallsAreJournaledAndFaultsInjected) {
    mpp::journal::clear();
    mpp::journal::enable(true);
    const RGN_ATTR_S ov = overlay_attr(32, 16);
    // Only the first call fails; the second one, with the same arguments, goes through.
    mpp::journal::fail_call("HI_MPI_RGN_Create", 1, HI_DEF_ERR(HI_ID_RGN, EN_ERR_NOMEM));
    EXPECT_EQ(HI_MPI_RGN_Create(7, &ov), HI_DEF_ERR(HI_ID_RGN, EN_ERR_NOMEM));
    EXPECT_EQ(HI_MPI_RGN_Create(7, &ov), 0);
    const RGN_CHN_ATTR_S d = overlay_display(8, 12, 128, 64);
    EXPECT_EQ(HI_MPI_RGN_AttachToChn(7, &kGroup3, &d), 0);
    mpp::journal::enable(false);
    mpp::journal::clear_faults();
    // The failed call is recorded too, hence two equal entries. In the last one, 7 is the handle,
    // 6,3,0 the group, 1 the visibility, 8,12 the position and 128,64 the two alphas.
    EXPECT_EQ(mpp::journal::entries(), (std::vector<std::string>{"HI_MPI_RGN_Create(7,0,32,16)", "HI_MPI_RGN_Create(7,0,32,16)",
                                                                 "HI_MPI_RGN_AttachToChn(7,6,3,0,1,8,12,128,64,0)"}));
    mpp::journal::clear();
}

// Both snapshot groups see the cover; only group 3 sees its overlay, half transparent
// over the black top band of the sensor's picture.
TEST(RegionDrawing, CoversReachEveryGroupAndOverlaysOnlyTheirOwn) {
    Pipeline p(640, 360);
    ASSERT_EQ(p.bring_up_error(), 0);
    ASSERT_EQ(p.open_snapshot(3, 4, 640, 360), 0);
    ASSERT_EQ(p.open_snapshot(4, 5, 640, 360), 0);

    RGN_ATTR_S cover{};
    cover.enType = COVER_RGN;
    ASSERT_EQ(HI_MPI_RGN_Create(0, &cover), 0);
    // Covers x 400 to 527 and y 40 to 79. The window measured later starts at 408,48 and is
    // 112x24, which leaves 8 pixels on each side for blurred edges.
    const RGN_CHN_ATTR_S red = cover_display({400, 40, 128, 40}, 0xFF0000);
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(0, &kVi0, &red), 0);

    const RGN_ATTR_S ov = overlay_attr(64, 32);
    ASSERT_EQ(HI_MPI_RGN_Create(100, &ov), 0);
    // Left half: white text pixels (alpha bit, shown opaque); right half: white background
    // pixels (alpha bit clear, shown with the background alpha 64 of 128).
    std::vector<uint16_t> pixels(64 * 32);
    for (int y = 0; y < 32; ++y)
        for (int x = 0; x < 64; ++x) pixels[size_t(y) * 64 + x] = x < 32 ? 0xFFFF : 0x7FFF;
    BITMAP_S bitmap{PIXEL_FORMAT_RGB_1555, 64, 32, pixels.data()};
    ASSERT_EQ(HI_MPI_RGN_SetBitMap(100, &bitmap), 0);
    // The overlay spans x 320 to 383, its halves meeting at 352, so the windows at 324 and 356,
    // each 24 wide, stay 4 pixels inside their half.
    const RGN_CHN_ATTR_S at = overlay_display(320, 16, 128, 64);
    ASSERT_EQ(HI_MPI_RGN_AttachToChn(100, &kGroup3, &at), 0);

    // A picture captured after `after` (a time stamp): one already past the video input
    // when the cover was attached goes on without it, as on the chip.
    auto take = [](int chn, HI_U64 after = 0) -> std::optional<DecodedPicture> {
        // Reception is switched on for one picture at a time, and pictures that are too old are
        // skipped, up to 30 of them. With after left at 0, the first picture with a non-zero time
        // stamp is taken.
        for (int i = 0; i < 30; ++i) {
            if (HI_MPI_VENC_StartRecvPic(chn) != 0) return std::nullopt;
            auto f = fetch(chn);
            HI_MPI_VENC_StopRecvPic(chn);
            if (!f) return std::nullopt;
            if (f->pts > after) return decode_jpeg(f->bytes);
        }
        return std::nullopt;
    };
    HI_U64 attached = 0;
    // Read after both regions are attached, so a later time stamp means the picture entered with
    // them in place.
    ASSERT_EQ(HI_MPI_SYS_GetCurPts(&attached), 0);
    auto own = take(3, attached), other = take(4, attached);
    ASSERT_TRUE(own && other);
    for (const auto *pic : {&*own, &*other}) {
        EXPECT_NEAR(pic->mean_luma(408, 48, 112, 24), 81, 6) << "red cover (Y 81)";
        EXPECT_NEAR(pic->mean_luma(300, 48, 16, 16), 16, 6) << "black band beside it";
    }
    EXPECT_NEAR(own->mean_luma(324, 20, 24, 24), 235, 8) << "opaque white text";
    // Alpha 64 of 128 is an even mix of white (235) and black (16): 251 / 2 gives 125 in integers.
    EXPECT_NEAR(own->mean_luma(356, 20, 24, 24), (235 + 16) / 2, 8) << "white background at alpha 64";
    // 56 pixels from 324 reach into both halves of the place where group 3 has its overlay.
    EXPECT_NEAR(other->mean_luma(324, 20, 56, 24), 16, 6) << "group 4 has no overlay";

    // Hidden cover: the band is black again.
    const RGN_CHN_ATTR_S hidden = cover_display({400, 40, 128, 40}, 0xFF0000, HI_FALSE);
    ASSERT_EQ(HI_MPI_RGN_SetDisplayAttr(0, &kVi0, &hidden), 0);
    bool cleared = false;
    for (int i = 0; i < 10 && !cleared; ++i) { // pictures already in flight may still carry it
        auto again = take(4);
        ASSERT_TRUE(again);
        // Black is 16 and the red cover 81, so a tolerance of 6 tells the two apart clearly.
        cleared = std::abs(again->mean_luma(408, 48, 112, 24) - 16) < 6;
    }
    EXPECT_TRUE(cleared) << "shown 0 brings the picture back";
    HI_MPI_RGN_Destroy(0);
    HI_MPI_RGN_Destroy(100);
}

} // namespace
