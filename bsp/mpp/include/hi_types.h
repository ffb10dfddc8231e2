// Basic types, error codes, module numbers and small records shared by every module of
// the media platform. The platform is our own software implementation of the chip's
// media interface: the calls keep their C names and record layouts so that the video
// pipeline calls it exactly as it would call the chip.
#pragma once

#include <stddef.h>
#include <stdint.h>

typedef uint8_t HI_U8;
typedef uint16_t HI_U16;
typedef uint32_t HI_U32;
typedef uint64_t HI_U64;
typedef int8_t HI_S8;
typedef int16_t HI_S16;
typedef int32_t HI_S32;
typedef int64_t HI_S64;
typedef char HI_CHAR;
typedef void HI_VOID;

// A 32-bit truth word; callers fill records word by word, so it takes plain integers.
typedef uint32_t HI_BOOL;
enum { HI_FALSE = 0, HI_TRUE = 1 };

#define HI_SUCCESS 0
#define HI_FAILURE (-1)

// Module numbers: used in bind records {module, device, channel} and in error codes.
typedef enum {
    HI_ID_VB = 1,
    HI_ID_SYS = 2,
    HI_ID_RGN = 3,
    HI_ID_GROUP = 6, // a VENC group as a bind destination
    HI_ID_VENC = 7,
    HI_ID_VPSS = 8,
    HI_ID_VDA = 9,
    HI_ID_VIU = 16,
    HI_ID_ISP = 17,
} MOD_ID_E;

// Error code layout: 0xA0000000 | module << 16 | level << 13 | code. Level 4 is "error".
#define HI_ERR_LEVEL_ERROR 4u
#define HI_DEF_ERR(mod, code) ((HI_S32)(0xA0000000u | ((HI_U32)(mod) << 16) | (HI_ERR_LEVEL_ERROR << 13) | (HI_U32)(code)))

typedef enum {
    EN_ERR_INVALID_DEVID = 1,
    EN_ERR_INVALID_CHNID = 2,
    EN_ERR_ILLEGAL_PARAM = 3,
    EN_ERR_EXIST = 4,
    EN_ERR_UNEXIST = 5,
    EN_ERR_NULL_PTR = 6,
    EN_ERR_NOT_CONFIG = 7,
    EN_ERR_NOT_SUPPORT = 8,
    EN_ERR_NOT_PERM = 9,
    EN_ERR_NOMEM = 12,
    EN_ERR_NOBUF = 13,
    EN_ERR_BUF_EMPTY = 14,
    EN_ERR_BUF_FULL = 15,
    EN_ERR_SYS_NOTREADY = 16,
    EN_ERR_BUSY = 18,
    EN_ERR_TIMEOUT = 19,
} ERR_CODE_E;

// The encoder's "not supported" code that callers compare against: 0xA0078008.
#define HI_ERR_VENC_NOT_SUPPORT HI_DEF_ERR(HI_ID_VENC, EN_ERR_NOT_SUPPORT)

// Pixel formats; the pipeline uses one 4:2:0 semi-planar format (NV12 order: Y plane,
// then interleaved Cb/Cr).
typedef enum {
    PIXEL_FORMAT_YUV_SEMIPLANAR_422 = 18,
    PIXEL_FORMAT_YUV_SEMIPLANAR_420 = 19,
} PIXEL_FORMAT_E;

typedef struct {
    HI_S32 s32X;
    HI_S32 s32Y;
    HI_U32 u32Width;
    HI_U32 u32Height;
} RECT_S;

typedef struct {
    HI_U32 u32Width;
    HI_U32 u32Height;
} SIZE_S;

// One end of a binding: module, device (or group) and channel.
typedef struct {
    HI_S32 enModId; // MOD_ID_E
    HI_S32 s32DevId;
    HI_S32 s32ChnId;
} MPP_CHN_S;

#ifdef __cplusplus
static_assert(sizeof(HI_BOOL) == 4, "HI_BOOL is one 32-bit word");
static_assert(sizeof(MPP_CHN_S) == 12, "bind record");
static_assert((HI_U32)HI_ERR_VENC_NOT_SUPPORT == 0xA0078008u, "encoder not-supported code");
#endif
