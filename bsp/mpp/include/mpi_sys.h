// System and video-buffer modules of the media platform: initialisation, pool
// configuration, the binding graph and the presentation time stamps (PTS, microseconds).
#pragma once

#include "hi_types.h"

#define VB_MAX_COMM_POOLS 16
#define MAX_MMZ_NAME_LEN 16

typedef struct {
    HI_U32 u32BlkSize;
    HI_U32 u32BlkCnt;
    HI_CHAR acMmzName[MAX_MMZ_NAME_LEN]; // "" is the default memory zone
} VB_POOL_CONF_S;

typedef struct {
    HI_U32 u32MaxPoolCnt;
    VB_POOL_CONF_S astCommPool[VB_MAX_COMM_POOLS];
} VB_CONF_S;

typedef struct {
    HI_U32 u32AlignWidth; // line alignment of picture buffers, a power of two >= 1
} MPP_SYS_CONF_S;

#ifdef __cplusplus
static_assert(sizeof(VB_POOL_CONF_S) == 24);
static_assert(offsetof(VB_CONF_S, astCommPool) == 4 && sizeof(VB_CONF_S) == 4 + 16 * 24);
static_assert(sizeof(MPP_SYS_CONF_S) == 4);
extern "C" {
#endif

HI_S32 HI_MPI_VB_SetConf(const VB_CONF_S *pstConf);
HI_S32 HI_MPI_VB_GetConf(VB_CONF_S *pstConf);
HI_S32 HI_MPI_VB_Init(HI_VOID);
HI_S32 HI_MPI_VB_Exit(HI_VOID); // refused while the system is initialised

HI_S32 HI_MPI_SYS_SetConf(const MPP_SYS_CONF_S *pstConf);
HI_S32 HI_MPI_SYS_GetConf(MPP_SYS_CONF_S *pstConf);
HI_S32 HI_MPI_SYS_Init(HI_VOID); // needs HI_MPI_SYS_SetConf and HI_MPI_VB_Init first
// Takes every module down (encoders, VPSS, VI, ISP run loop, bindings). Succeeds also
// when the system was not initialised.
HI_S32 HI_MPI_SYS_Exit(HI_VOID);

// Bindings: VI (16, device, channel) -> VPSS (8, group, 0); VPSS (8, group, channel) ->
// VENC group (6, group, 0); VI (16, 0, channel) -> VDA (9, 0, same channel). A
// destination has one source; a source feeds many.
HI_S32 HI_MPI_SYS_Bind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn);
HI_S32 HI_MPI_SYS_UnBind(const MPP_CHN_S *pstSrcChn, const MPP_CHN_S *pstDestChn);
HI_S32 HI_MPI_SYS_GetBindbyDest(const MPP_CHN_S *pstDestChn, MPP_CHN_S *pstSrcChn);

// PTS in microseconds. InitPtsBase sets the current PTS at once (it may go back);
// SyncPts moves it to u64PtsBase but never lets stamps handed out run backwards
// (a backward step holds the stamps until the clock has caught up).
HI_S32 HI_MPI_SYS_InitPtsBase(HI_U64 u64PtsBase);
HI_S32 HI_MPI_SYS_SyncPts(HI_U64 u64PtsBase);
HI_S32 HI_MPI_SYS_GetCurPts(HI_U64 *pu64CurPts);

#ifdef __cplusplus
}
#endif
