// Region unit: overlay regions (ARGB1555 bitmaps blended into an encoder group's picture
// just before encoding) and cover regions (filled rectangles painted into the video
// input's output picture, so every stream sees them). A region is created once and
// attached to any number of channels, each attachment with its own display attributes.
#pragma once

#include "hi_types.h"

typedef HI_S32 RGN_HANDLE;
#define RGN_HANDLE_MAX 1024

typedef enum {
    OVERLAY_RGN = 0,
    COVER_RGN = 1,
} RGN_TYPE_E;

// The only bitmap format of overlay regions: 1 alpha bit, 5 bits each of red, green, blue.
#define PIXEL_FORMAT_RGB_1555 3

// Overlay alpha: 0 transparent .. 128 opaque.
#define RGN_ALPHA_MAX 128
#define RGN_LAYER_MAX 7

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
} POINT_S;

typedef struct {
    HI_U32 enPixelFmt; // PIXEL_FORMAT_RGB_1555
    HI_U32 u32BgColor; // colour of the region before a bitmap is loaded (ARGB1555)
    SIZE_S stSize;     // even width and height
} OVERLAY_ATTR_S;

typedef struct {
    HI_U32 enType; // RGN_TYPE_E
    union {
        OVERLAY_ATTR_S stOverlay;
    } unAttr;
} RGN_ATTR_S;

typedef struct {
    HI_BOOL bAbsQp;
    HI_S32 s32Qp;
} OVERLAY_QP_INFO_S;

typedef struct {
    POINT_S stPoint;   // even, from the picture's top left corner
    HI_U32 u32FgAlpha; // pixels with the alpha bit set
    HI_U32 u32BgAlpha; // pixels with the alpha bit clear
    HI_U32 u32Layer;
    OVERLAY_QP_INFO_S stQpInfo; // stored; the encoder's QP is not changed under the region
} OVERLAY_CHN_ATTR_S;

typedef struct {
    RECT_S stRect;
    HI_U32 u32Color; // 0x00RRGGBB
    HI_U32 u32Layer;
} COVER_CHN_ATTR_S;

typedef struct {
    HI_BOOL bShow;
    HI_U32 enType; // RGN_TYPE_E, the region's own type
    union {
        OVERLAY_CHN_ATTR_S stOverlayChn;
        COVER_CHN_ATTR_S stCoverChn;
    } unChnAttr;
} RGN_CHN_ATTR_S;

typedef struct {
    HI_U32 enPixelFormat; // PIXEL_FORMAT_RGB_1555
    HI_U32 u32Width;
    HI_U32 u32Height;
    HI_VOID *pData; // u32Width x u32Height 16-bit pixels, rows without padding
} BITMAP_S;

#ifdef __cplusplus
extern "C" {
#endif

// Handles 0 .. RGN_HANDLE_MAX - 1; creating a handle that exists fails.
HI_S32 HI_MPI_RGN_Create(RGN_HANDLE Handle, const RGN_ATTR_S *pstRegion);
// Detaches the region from every channel and forgets it.
HI_S32 HI_MPI_RGN_Destroy(RGN_HANDLE Handle);
HI_S32 HI_MPI_RGN_GetAttr(RGN_HANDLE Handle, RGN_ATTR_S *pstRegion);
// Overlays attach to {HI_ID_GROUP, encoder group, 0}, covers to {HI_ID_VIU, 0, VI channel}.
// Attaching again to the same channel updates the display attributes. Attachments belong
// to the channel address: they outlive the destruction of an encoder group.
HI_S32 HI_MPI_RGN_AttachToChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_RGN_DetachFrmChn(RGN_HANDLE Handle, const MPP_CHN_S *pstChn);
// Fails when the region is not attached to that channel.
HI_S32 HI_MPI_RGN_GetDisplayAttr(RGN_HANDLE Handle, const MPP_CHN_S *pstChn, RGN_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_RGN_SetDisplayAttr(RGN_HANDLE Handle, const MPP_CHN_S *pstChn, const RGN_CHN_ATTR_S *pstChnAttr);
// Loads an overlay's bitmap, no larger than the region (drawn from its top left corner).
HI_S32 HI_MPI_RGN_SetBitMap(RGN_HANDLE Handle, const BITMAP_S *pstBitmap);

#ifdef __cplusplus
}
static_assert(sizeof(RGN_CHN_ATTR_S) == 36, "display attribute record");
#endif
