// Video input (VI): the capture device fed by the (virtual) image sensor and its channel.
// Device 0 and channel 0 exist.
#pragma once

#include "hi_types.h"

#define VIU_MAX_DEV_NUM 1
#define VIU_MAX_CHN_NUM 1

// Device attributes: 28 32-bit words. The capture pipeline hands them over word by word;
// words 17 and 20 carry the active width and height that the sensor delivers.
typedef struct {
    HI_U32 enIntfMode;         // word 0
    HI_U32 enWorkMode;         // word 1
    HI_U32 au32CompMask[2];    // words 2-3: bit masks of the data lines in use
    HI_U32 enScanMode;         // word 4
    HI_S32 s32AdChnId[4];      // words 5-8
    HI_U32 enDataSeq;          // word 9
    HI_U32 au32SyncCfg[6];     // words 10-15: sync signal settings
    HI_U32 u32HsyncHfb;        // word 16: horizontal front blanking
    HI_U32 u32HsyncAct;        // word 17: active width
    HI_U32 u32HsyncHbb;        // word 18
    HI_U32 u32VsyncVfb;        // word 19
    HI_U32 u32VsyncVact;       // word 20: active height
    HI_U32 u32VsyncVbb;        // word 21
    HI_U32 au32VsyncBottom[3]; // words 22-24
    HI_U32 enDataPath;         // word 25
    HI_U32 enInputDataType;    // word 26
    HI_U32 bDataRev;           // word 27
} VI_DEV_ATTR_S;

typedef struct {
    RECT_S stCapRect;   // capture rectangle inside the active area
    SIZE_S stDestSize;  // output size (scaled from the capture rectangle)
    HI_U32 enCapSel;    // 2: both fields / progressive
    HI_U32 enPixFormat; // PIXEL_FORMAT_YUV_SEMIPLANAR_420
    HI_BOOL bMirror;
    HI_BOOL bFlip;
    HI_BOOL bChromaResample;
    HI_S32 s32SrcFrameRate;
    HI_S32 s32FrameRate; // <= s32SrcFrameRate; frames are dropped evenly
} VI_CHN_ATTR_S;

typedef enum { ROTATE_NONE = 0, ROTATE_90 = 1, ROTATE_180 = 2, ROTATE_270 = 3 } ROTATE_E;

// Colour-space attributes: five 32-bit words, values 0..100 with 50 neutral.
// Saturation 0 gives a grey picture.
typedef struct {
    HI_U32 enViCscType;
    HI_U32 u32LumaVal;
    HI_U32 u32ContrVal;
    HI_U32 u32HueVal;
    HI_U32 u32SatuVal;
} VI_CSC_ATTR_S;

#ifdef __cplusplus
static_assert(sizeof(VI_DEV_ATTR_S) == 28 * 4);
static_assert(offsetof(VI_DEV_ATTR_S, au32CompMask) == 2 * 4);
static_assert(offsetof(VI_DEV_ATTR_S, u32HsyncAct) == 17 * 4);
static_assert(offsetof(VI_DEV_ATTR_S, u32VsyncVact) == 20 * 4);
static_assert(offsetof(VI_DEV_ATTR_S, enDataPath) == 25 * 4);
static_assert(sizeof(VI_CHN_ATTR_S) == 13 * 4);
static_assert(offsetof(VI_CHN_ATTR_S, bMirror) == 8 * 4 && offsetof(VI_CHN_ATTR_S, bFlip) == 9 * 4);
static_assert(sizeof(VI_CSC_ATTR_S) == 5 * 4);
static_assert(offsetof(VI_CSC_ATTR_S, u32LumaVal) == 4 && offsetof(VI_CSC_ATTR_S, u32ContrVal) == 8 &&
              offsetof(VI_CSC_ATTR_S, u32HueVal) == 12 && offsetof(VI_CSC_ATTR_S, u32SatuVal) == 16);
extern "C" {
#endif

HI_S32 HI_MPI_VI_SetDevAttr(HI_S32 ViDev, const VI_DEV_ATTR_S *pstDevAttr);
HI_S32 HI_MPI_VI_GetDevAttr(HI_S32 ViDev, VI_DEV_ATTR_S *pstDevAttr);
HI_S32 HI_MPI_VI_EnableDev(HI_S32 ViDev);
HI_S32 HI_MPI_VI_DisableDev(HI_S32 ViDev); // refused while a channel is enabled
HI_S32 HI_MPI_VI_SetChnAttr(HI_S32 ViChn, const VI_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VI_GetChnAttr(HI_S32 ViChn, VI_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VI_SetRotate(HI_S32 ViChn, HI_U32 enRotate); // 0 and 180 degrees
HI_S32 HI_MPI_VI_EnableChn(HI_S32 ViChn);
HI_S32 HI_MPI_VI_DisableChn(HI_S32 ViChn);
HI_S32 HI_MPI_VI_SetCSCAttr(HI_S32 ViDev, const VI_CSC_ATTR_S *pstCSCAttr);
HI_S32 HI_MPI_VI_GetCSCAttr(HI_S32 ViDev, VI_CSC_ATTR_S *pstCSCAttr);

#ifdef __cplusplus
}
#endif
