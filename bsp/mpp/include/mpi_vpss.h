// Video processing (VPSS): groups fed by a bound source, physical channels (0-2) and
// extended channels (3-8) that convert the frame rate and scale each picture to what
// every bound receiver encodes.
#pragma once

#include "hi_types.h"

// Gives the C interface and the plain records through which a caller sets up picture groups and
// their channels. Each Set call takes a const record and its Get twin fills one of the same type,
// addressed by group number and, for channels, by channel number too. The record layouts are part
// of the contract, so fields are whole 32-bit words. In a C++ build the static assertions stop
// compilation when a checked size or offset moves; a C build skips them.
#define VPSS_MAX_GRP_NUM 128
#define VPSS_MAX_CHN_NUM 9
#define VPSS_MAX_PHY_CHN_NUM 3

// Nine words, 36 bytes. bDrEn must stay at byte 12 and bNrEn at byte 24, so a field added or
// removed before them breaks the build.
typedef struct {
    HI_U32 u32MaxW;
    HI_U32 u32MaxH;
    HI_U32 enPixFmt;
    HI_BOOL bDrEn;    // word 3
    HI_BOOL bDbEn;    // word 4
    HI_BOOL bIeEn;    // word 5
    HI_BOOL bNrEn;    // word 6: the group's noise reduction
    HI_BOOL bHistEn;  // word 7
    HI_U32 enDieMode; // word 8
} VPSS_GRP_ATTR_S;

typedef struct {
    HI_U32 u32Contrast;
    HI_S32 s32GlobalStrength;
    HI_U32 u32IeStrength;
    HI_U32 u32IeSharp;
    HI_U32 u32SfStrength;
    HI_U32 u32TfStrength;
    HI_U32 u32ChromaSfStrength; // word 6
    HI_U32 u32ChromaTfStrength; // word 7
    HI_U32 u32MotionLimit;      // word 8
    HI_U32 au32Reserved[3];
} VPSS_GRP_PARAM_S;

typedef struct {
    HI_U32 u32TopWidth;
    HI_U32 u32BottomWidth;
    HI_U32 u32LeftWidth;
    HI_U32 u32RightWidth;
    HI_U32 u32Color;
} VPSS_BORDER_S;

typedef struct {
    HI_BOOL bSpEn; // first word: spatial processing
    HI_BOOL bBorderEn;
    VPSS_BORDER_S stBorder;
} VPSS_CHN_ATTR_S;

typedef enum { VPSS_CHN_MODE_AUTO = 0, VPSS_CHN_MODE_USER = 1 } VPSS_CHN_MODE_E;

// The mode is held as HI_U32 rather than as the enum type, which keeps the record at five words
// whatever width a compiler gives an enum.
typedef struct {
    HI_U32 enChnMode; // VPSS_CHN_MODE_E
    HI_U32 u32Width;
    HI_U32 u32Height;
    HI_BOOL bDouble;
    HI_U32 enPixelFormat;
} VPSS_CHN_MODE_S;

// With a source rate of 30 and a target of 10, even dropping keeps one picture in three.
typedef struct {
    HI_S32 s32BindChn; // the physical channel it takes its pictures from
    HI_U32 u32Width;
    HI_U32 u32Height;
    HI_S32 s32SrcFrameRate;
    HI_S32 s32DstFrameRate; // <= source; frames are dropped evenly
    HI_U32 enPixelFormat;
} VPSS_EXT_CHN_ATTR_S;

typedef struct {
    HI_U32 u32SfStrength;
    HI_U32 u32TfStrength;
    HI_U32 u32ChromaRange;
} VPSS_CHN_NR_PARAM_S;

#ifdef __cplusplus
static_assert(sizeof(VPSS_GRP_ATTR_S) == 9 * 4 && offsetof(VPSS_GRP_ATTR_S, bDrEn) == 3 * 4 &&
              offsetof(VPSS_GRP_ATTR_S, bNrEn) == 6 * 4);
// Checks three offsets, bytes 24, 28 and 32, but not the total size; a change to the reserved
// words behind them passes unnoticed.
static_assert(offsetof(VPSS_GRP_PARAM_S, u32ChromaSfStrength) == 6 * 4 &&
              offsetof(VPSS_GRP_PARAM_S, u32ChromaTfStrength) == 7 * 4 && offsetof(VPSS_GRP_PARAM_S, u32MotionLimit) == 8 * 4);
// Two flag words plus the five words of the embedded border make 28 bytes, so growing
// VPSS_BORDER_S fails here as well.
static_assert(sizeof(VPSS_CHN_ATTR_S) == 7 * 4);
static_assert(sizeof(VPSS_CHN_MODE_S) == 5 * 4);
static_assert(sizeof(VPSS_EXT_CHN_ATTR_S) == 6 * 4);
extern "C" {
#endif

// The caller picks the group number and no handle comes back, so it must remember which numbers it
// has created.
HI_S32 HI_MPI_VPSS_CreateGrp(HI_S32 VpssGrp, const VPSS_GRP_ATTR_S *pstGrpAttr);
HI_S32 HI_MPI_VPSS_DestroyGrp(HI_S32 VpssGrp); // refused while started
HI_S32 HI_MPI_VPSS_StartGrp(HI_S32 VpssGrp);
HI_S32 HI_MPI_VPSS_StopGrp(HI_S32 VpssGrp);
HI_S32 HI_MPI_VPSS_SetGrpAttr(HI_S32 VpssGrp, const VPSS_GRP_ATTR_S *pstGrpAttr);
HI_S32 HI_MPI_VPSS_GetGrpAttr(HI_S32 VpssGrp, VPSS_GRP_ATTR_S *pstGrpAttr);
HI_S32 HI_MPI_VPSS_SetGrpParam(HI_S32 VpssGrp, const VPSS_GRP_PARAM_S *pstVpssParam);
HI_S32 HI_MPI_VPSS_GetGrpParam(HI_S32 VpssGrp, VPSS_GRP_PARAM_S *pstVpssParam);
HI_S32 HI_MPI_VPSS_SetChnAttr(HI_S32 VpssGrp, HI_S32 VpssChn, const VPSS_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_VPSS_GetChnAttr(HI_S32 VpssGrp, HI_S32 VpssChn, VPSS_CHN_ATTR_S *pstChnAttr);
HI_S32 HI_MPI_VPSS_SetChnMode(HI_S32 VpssGrp, HI_S32 VpssChn, const VPSS_CHN_MODE_S *pstVpssMode);
HI_S32 HI_MPI_VPSS_GetChnMode(HI_S32 VpssGrp, HI_S32 VpssChn, VPSS_CHN_MODE_S *pstVpssMode);
HI_S32 HI_MPI_VPSS_SetExtChnAttr(HI_S32 VpssGrp, HI_S32 VpssChn, const VPSS_EXT_CHN_ATTR_S *pstExtChnAttr);
HI_S32 HI_MPI_VPSS_GetExtChnAttr(HI_S32 VpssGrp, HI_S32 VpssChn, VPSS_EXT_CHN_ATTR_S *pstExtChnAttr);
HI_S32 HI_MPI_VPSS_EnableChn(HI_S32 VpssGrp, HI_S32 VpssChn);
HI_S32 HI_MPI_VPSS_DisableChn(HI_S32 VpssGrp, HI_S32 VpssChn);
HI_S32 HI_MPI_VPSS_SetChnNrParam(HI_S32 VpssGrp, HI_S32 VpssChn, const VPSS_CHN_NR_PARAM_S *pstNrParam);
HI_S32 HI_MPI_VPSS_GetChnNrParam(HI_S32 VpssGrp, HI_S32 VpssChn, VPSS_CHN_NR_PARAM_S *pstNrParam);

#ifdef __cplusplus
}
#endif
