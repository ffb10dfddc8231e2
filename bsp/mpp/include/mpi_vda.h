// Video detection analysis unit (VDA): motion detection on the pictures of the video
// input. A channel, bound to the video input, analyses every Nth picture: it scales the
// luma to the channel's size, compares each macroblock with the reference picture and
// queues a map of the macroblocks' sums of absolute differences (SAD), one value per
// macroblock, row after row. Readers wait on the channel's descriptor, take a record
// and give it back.
#pragma once

#include "hi_types.h"

typedef HI_S32 VDA_CHN;
#define VDA_MAX_CHN_NUM 4
#define VDA_MAX_WIDTH 960
#define VDA_MAX_HEIGHT 576
#define VDA_MAX_BUF_NUM 16
#define VDA_MAX_OBJ_NUM 128

typedef enum {
    VDA_WORK_MODE_MD = 0, // motion detection: SAD maps
    VDA_WORK_MODE_OD = 1, // occlusion detection: not provided
} VDA_WORK_MODE_E;

typedef enum {
    VDA_ALG_BG = 0,  // against a background picture
    VDA_ALG_REF = 1, // against a reference picture
} VDA_ALG_E;

typedef enum {
    VDA_MB_8PIXEL = 0, // not provided
    VDA_MB_16PIXEL = 1,
} VDA_MB_SIZE_E;

typedef enum {
    VDA_MB_SAD_8BIT = 0,  // min(255, sum / 256)
    VDA_MB_SAD_16BIT = 1, // min(65535, sum)
} VDA_MB_SAD_BITS_E;

typedef enum {
    VDA_REF_MODE_DYNAMIC = 0, // the reference is the previous analysed picture
    VDA_REF_MODE_STATIC = 1,  // not provided
    VDA_REF_MODE_USER = 2,    // not provided
} VDA_REF_MODE_E;

typedef struct {
    HI_U32 enVdaAlg;      // VDA_ALG_E
    HI_U32 enMbSize;      // VDA_MB_SIZE_E
    HI_U32 enMbSadBits;   // VDA_MB_SAD_BITS_E
    HI_U32 enRefMode;     // VDA_REF_MODE_E
    HI_U32 u32MdBufNum;   // records that may wait, 1..VDA_MAX_BUF_NUM; a new one drops the oldest
    HI_U32 u32VdaIntvl;   // analyse every Nth picture of the source, N >= 1
    HI_U32 u32BgUpSrcWgt; // background update weight 0..255 (kept; the dynamic reference needs none)
    HI_U32 u32SadTh;      // object threshold (kept; no object list is produced)
    HI_U32 u32ObjNumMax;  // 1..VDA_MAX_OBJ_NUM (kept)
} VDA_MD_ATTR_S;

typedef struct {
    HI_U32 enWorkMode; // VDA_WORK_MODE_E
    VDA_MD_ATTR_S stMdAttr;
    HI_U32 u32Width;  // analysed picture, 16..VDA_MAX_WIDTH
    HI_U32 u32Height; // 16..VDA_MAX_HEIGHT
} VDA_CHN_ATTR_S;

// One analysis: u32MbWidth x u32MbHeight macroblocks (the picture's size / 16, rounded
// down); row r of the map starts at pAddr + r * u32Stride; each value is one byte
// (8-bit SAD) or a 16-bit word in the processor's byte order.
typedef struct {
    HI_U32 u32MbWidth;
    HI_U32 u32MbHeight;
    HI_U32 enMbSadBits; // VDA_MB_SAD_BITS_E
    HI_U32 u32Stride;   // bytes from one row of the map to the next
    HI_VOID *pAddr;     // valid until HI_MPI_VDA_ReleaseData
    HI_U64 u64Pts;      // time stamp of the analysed picture
} VDA_DATA_S;

#ifdef __cplusplus
static_assert(sizeof(VDA_MD_ATTR_S) == 36, "motion attributes");
static_assert(sizeof(VDA_CHN_ATTR_S) == 48, "channel attributes");
extern "C" {
#endif

HI_S32 HI_MPI_VDA_CreateChn(VDA_CHN VdaChn, const VDA_CHN_ATTR_S *pstAttr);
// Drops the channel with all its records, also those taken and not yet released.
HI_S32 HI_MPI_VDA_DestroyChn(VDA_CHN VdaChn);
// The analysed size cannot change; the other motion attributes can (the next picture
// then starts from a new reference).
HI_S32 HI_MPI_VDA_SetChnAttr(VDA_CHN VdaChn, const VDA_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VDA_GetChnAttr(VDA_CHN VdaChn, VDA_CHN_ATTR_S *pstAttr);
// Pictures of the bound source are analysed only between these two calls; a start
// needs a new reference picture, which gives no record.
HI_S32 HI_MPI_VDA_StartRecvPic(VDA_CHN VdaChn);
HI_S32 HI_MPI_VDA_StopRecvPic(VDA_CHN VdaChn);
// A descriptor that poll and select see readable while a record waits.
HI_S32 HI_MPI_VDA_GetFd(VDA_CHN VdaChn);
// Takes the oldest waiting record without blocking: the "buffer empty" error when none
// waits (wait on the descriptor first).
HI_S32 HI_MPI_VDA_GetData(VDA_CHN VdaChn, VDA_DATA_S *pstVdaData);
HI_S32 HI_MPI_VDA_ReleaseData(VDA_CHN VdaChn, const VDA_DATA_S *pstVdaData);

#ifdef __cplusplus
}
#endif
