// Video encoder (VENC): groups (bind destinations) and channels (0-2 video, 3-5
// snapshot). A started channel has a worker that encodes the pictures its group
// receives into H.264, MJPEG or JPEG streams held until the caller releases them.
#pragma once

#include "hi_types.h"

#define VENC_MAX_GRP_NUM 8
#define VENC_MAX_CHN_NUM 8

typedef enum {
    PT_JPEG = 26,
    PT_H264 = 96,
    PT_MJPEG = 1002,
} PAYLOAD_TYPE_E;

typedef struct {
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;  // stream buffer bytes
    HI_U32 u32Profile;  // 0 baseline, 1 main (2 high is encoded as main)
    HI_BOOL bByFrame;   // whole frames per stream
    HI_BOOL bField;
    HI_BOOL bMainStream;
    HI_U32 u32Priority;
    HI_BOOL bVIField;
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
} VENC_ATTR_H264_S;

typedef struct {
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;
    HI_BOOL bByFrame;
    HI_BOOL bMainStream;
    HI_BOOL bVIField;
    HI_U32 u32Priority;
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
} VENC_ATTR_MJPEG_S;

typedef struct {
    HI_U32 u32MaxPicWidth;
    HI_U32 u32MaxPicHeight;
    HI_U32 u32BufSize;
    HI_BOOL bByFrame;
    HI_BOOL bVIField;
    HI_U32 u32Priority;
    HI_U32 u32PicWidth;
    HI_U32 u32PicHeight;
} VENC_ATTR_JPEG_S;

typedef struct {
    HI_U32 enType; // PAYLOAD_TYPE_E
    union {
        VENC_ATTR_H264_S stAttrH264e;
        VENC_ATTR_MJPEG_S stAttrMjpeg;
        VENC_ATTR_JPEG_S stAttrJpeg;
    };
} VENC_ATTR_S;

typedef enum {
    VENC_RC_MODE_H264CBR = 1,
    VENC_RC_MODE_H264VBR = 2,
    VENC_RC_MODE_H264FIXQP = 4,
    VENC_RC_MODE_MJPEGVBR = 6,
    VENC_RC_MODE_MJPEGFIXQP = 7,
    VENC_RC_MODE_H264CBRv2 = 13,
} VENC_RC_MODE_E;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32ViFrmRate;
    HI_U32 fr32TargetFrmRate;
    HI_U32 u32BitRate; // kbit/s
    HI_U32 u32FluctuateLevel;
} VENC_ATTR_H264_CBR_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32StatTime;
    HI_U32 u32ViFrmRate;
    HI_U32 fr32TargetFrmRate;
    HI_U32 u32MaxBitRate; // kbit/s
    HI_U32 u32MaxQp;
    HI_U32 u32MinQp;
} VENC_ATTR_H264_VBR_S;

typedef struct {
    HI_U32 u32Gop;
    HI_U32 u32ViFrmRate;
    HI_U32 fr32TargetFrmRate;
    HI_U32 u32IQp;
    HI_U32 u32PQp;
} VENC_ATTR_H264_FIXQP_S;

typedef struct {
    HI_U32 u32StatTime;
    HI_U32 u32ViFrmRate;
    HI_U32 fr32TargetFrmRate;
    HI_U32 u32MaxBitRate; // kbit/s
    HI_U32 u32MaxQfactor;
    HI_U32 u32MinQfactor;
} VENC_ATTR_MJPEG_VBR_S;

typedef struct {
    HI_U32 u32ViFrmRate;
    HI_U32 fr32TargetFrmRate;
    HI_U32 u32Qfactor;
} VENC_ATTR_MJPEG_FIXQP_S;

typedef struct {
    HI_U32 enRcMode; // VENC_RC_MODE_E
    union {
        VENC_ATTR_H264_CBR_S stAttrH264Cbr; // modes 1 and 13
        VENC_ATTR_H264_VBR_S stAttrH264Vbr;
        VENC_ATTR_H264_FIXQP_S stAttrH264FixQp;
        VENC_ATTR_MJPEG_VBR_S stAttrMjpegeVbr;
        VENC_ATTR_MJPEG_FIXQP_S stAttrMjpegeFixQp;
    };
} VENC_RC_ATTR_S;

typedef struct {
    VENC_ATTR_S stVeAttr;
    VENC_RC_ATTR_S stRcAttr;
} VENC_CHN_ATTR_S;

// Rate-control parameters: 25 words (I and P thresholds, QP delta), then the part of
// the rate-control mode in use.
typedef struct {
    HI_U32 u32MinIprop; // least I/P size ratio
    HI_U32 u32MaxIprop; // greatest I/P size ratio
    HI_U32 u32MaxQp;    // QP ceiling of the constant-bit-rate control
    HI_U32 u32MaxStartQp;
    HI_U32 au32Reserved[4];
} VENC_PARAM_H264_CBR_S;

typedef struct {
    HI_S32 s32DeltaQP;
    HI_S32 s32ChangePos;
    HI_U32 enSuperFrmMode;
    HI_U32 u32SuperIFrmBitsThr;
    HI_U32 u32SuperPFrmBitsThr;
    HI_U32 au32Reserved[3];
} VENC_PARAM_H264_VBR_S;

typedef struct {
    HI_U32 u32ThrdI[12];
    HI_U32 u32ThrdP[12];
    HI_U32 u32QpDelta;
    union {
        VENC_PARAM_H264_CBR_S stParamH264Cbr;
        VENC_PARAM_H264_VBR_S stParamH264VBR;
    };
} VENC_RC_PARAM_S;

typedef struct {
    HI_U32 u32Qfactor; // 1..99, higher is better
    HI_U8 u8YQt[64];
    HI_U8 u8CbQt[64];
    HI_U8 u8CrQt[64];
    HI_U32 u32MCUPerECS;
} VENC_PARAM_JPEG_S;

// Data type of a pack: the H.264 NAL unit type, or the JPEG pack kind.
typedef enum {
    H264E_NALU_PSLICE = 1,
    H264E_NALU_ISLICE = 5, // IDR slice
    H264E_NALU_SEI = 6,
    H264E_NALU_SPS = 7,
    H264E_NALU_PPS = 8,
} H264E_NALU_TYPE_E;
typedef enum { JPEGE_PACK_PIC = 8 } JPEGE_PACK_TYPE_E;

// One NAL unit (or one whole JPEG picture) in the channel's stream buffer. The buffer
// is a ring: a pack that runs past its end continues at its start in the second part.
typedef struct {
    HI_U32 u32PhyAddr[2];
    HI_U8 *pu8Addr[2];
    HI_U32 u32Len[2];
    HI_U64 u64PTS; // capture time stamp, microseconds
    HI_BOOL bFrameEnd;
    union {
        HI_U32 enH264EType; // H264E_NALU_TYPE_E
        HI_U32 enJPEGEType; // JPEGE_PACK_TYPE_E
    } DataType;
} VENC_PACK_S;

typedef struct {
    HI_U32 u32PicBytesNum;
    HI_U32 u32RefType; // 1 IDR, 0 other
} VENC_STREAM_INFO_S;

typedef struct {
    VENC_PACK_S *pstPack;  // the caller's array
    HI_U32 u32PackCount;   // in: room in the array; out: packs of the frame
    HI_U32 u32Seq;         // frame sequence number of the channel
    VENC_STREAM_INFO_S stInfo;
} VENC_STREAM_S;

typedef struct {
    HI_U32 u32LeftPics;         // pictures waiting to be encoded
    HI_U32 u32LeftStreamBytes;  // bytes of encoded frames not yet fetched
    HI_U32 u32LeftStreamFrames; // encoded frames not yet fetched
    HI_U32 u32CurPacks;         // packs of the next frame to fetch (0 when none)
    HI_U32 u32LeftRecvPics;
    HI_U32 u32LeftEncPics;
} VENC_CHN_STAT_S;

#ifdef __cplusplus
static_assert(sizeof(VENC_ATTR_H264_S) == 11 * 4);
static_assert(offsetof(VENC_RC_ATTR_S, stAttrH264Vbr) == 4);
static_assert(offsetof(VENC_RC_PARAM_S, u32QpDelta) == 24 * 4 && offsetof(VENC_RC_PARAM_S, stParamH264Cbr) == 25 * 4);
static_assert(offsetof(VENC_PACK_S, pu8Addr) == 8 && offsetof(VENC_PACK_S, u32Len) == 24 &&
              offsetof(VENC_PACK_S, u64PTS) == 32 && sizeof(VENC_PACK_S) == 48);
extern "C" {
#endif

HI_S32 HI_MPI_VENC_CreateGroup(HI_S32 VeGroup);
HI_S32 HI_MPI_VENC_DestroyGroup(HI_S32 VeGroup); // refused while a channel is registered
HI_S32 HI_MPI_VENC_CreateChn(HI_S32 VeChn, const VENC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VENC_DestroyChn(HI_S32 VeChn); // refused while registered
HI_S32 HI_MPI_VENC_RegisterChn(HI_S32 VeGroup, HI_S32 VeChn);
HI_S32 HI_MPI_VENC_UnRegisterChn(HI_S32 VeChn); // stops receiving first
HI_S32 HI_MPI_VENC_StartRecvPic(HI_S32 VeChn);  // the next picture is an IDR
HI_S32 HI_MPI_VENC_StopRecvPic(HI_S32 VeChn);
HI_S32 HI_MPI_VENC_Query(HI_S32 VeChn, VENC_CHN_STAT_S *pstStat);
// Takes the oldest encoded frame: one pack per NAL unit. bBlock waits for one.
HI_S32 HI_MPI_VENC_GetStream(HI_S32 VeChn, VENC_STREAM_S *pstStream, HI_BOOL bBlock);
HI_S32 HI_MPI_VENC_ReleaseStream(HI_S32 VeChn, VENC_STREAM_S *pstStream);
// A descriptor that select/poll see readable while an encoded frame waits to be fetched.
HI_S32 HI_MPI_VENC_GetFd(HI_S32 VeChn);
// Frames the channel holds (fetched or not); a picture arriving when full is dropped.
HI_S32 HI_MPI_VENC_SetMaxStreamCnt(HI_S32 VeChn, HI_U32 u32MaxStrmCnt);
HI_S32 HI_MPI_VENC_GetMaxStreamCnt(HI_S32 VeChn, HI_U32 *pu32MaxStrmCnt);
HI_S32 HI_MPI_VENC_RequestIDR(HI_S32 VeChn);
HI_S32 HI_MPI_VENC_SetChnAttr(HI_S32 VeChn, const VENC_CHN_ATTR_S *pstAttr); // no size change
HI_S32 HI_MPI_VENC_GetChnAttr(HI_S32 VeChn, VENC_CHN_ATTR_S *pstAttr);
HI_S32 HI_MPI_VENC_SetRcPara(HI_S32 VeChn, const VENC_RC_PARAM_S *pstRcPara);
HI_S32 HI_MPI_VENC_GetRcPara(HI_S32 VeChn, VENC_RC_PARAM_S *pstRcPara);
HI_S32 HI_MPI_VENC_SetJpegParam(HI_S32 VeChn, const VENC_PARAM_JPEG_S *pstJpegParam);
HI_S32 HI_MPI_VENC_GetJpegParam(HI_S32 VeChn, VENC_PARAM_JPEG_S *pstJpegParam);

#ifdef __cplusplus
}
#endif
