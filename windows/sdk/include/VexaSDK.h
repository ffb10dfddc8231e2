/* VexaSDK: client library of the network camera (Windows DLL, flat C interface).
 *
 * Life cycle: VexaSDK_Init; VexaSDK_New per camera stream; VexaSDK_SetCallback;
 * VexaSDK_SetNetwork; VexaSDK_AddWindow; VexaSDK_StartVideo ... and at the end the stop
 * functions, VexaSDK_ResetAllCallback, VexaSDK_PreExit, VexaSDK_Delete, and VexaSDK_Exit
 * once per VexaSDK_Init.
 *
 * Every export is standard-call. Exports with a status result return 0 on success or one of
 * the SDK_ERR_ codes; boolean and query exports return 0 when the library is not
 * initialised or the handle is unknown; exports without a result then do nothing.
 *
 * The header needs no <windows.h>: HWND and HDC are declared the way <windows.h> declares
 * them, so both may be included in either order. */
#ifndef VEXASDK_H
#define VEXASDK_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(_WIN32)
#define VEXASDK_CALL __stdcall
#else
#define VEXASDK_CALL
#endif

#ifndef _WINDEF_
struct HWND__;
typedef struct HWND__ *HWND;
struct HDC__;
typedef struct HDC__ *HDC;
#endif

/* An SDK handle: a non-zero value below 0x80000000 that is never given out twice. */
typedef uint32_t SDK_HANDLE;

/* Results of the exports that report a status. */
#define SDK_OK 0
#define SDK_ERR_NOT_INIT ((int32_t)0x80000001)       /* VexaSDK_Init not called, or every Init was matched by Exit */
#define SDK_ERR_INVALID_HANDLE ((int32_t)0x80000002) /* the handle is not a live handle */
#define SDK_ERR_UNSUPPORTED ((int32_t)0x80000003)    /* the request is not supported */

/* First argument of the status callback. Codes 10 to 15 are not used. */
typedef enum SDK_StatusCode {
    SDK_STATUS_CONNECT_START = 1,    /* the connection worker took its start command */
    SDK_STATUS_CONNECT_STOP = 2,     /* it took its stop command */
    SDK_STATUS_RECEIVE_FAILED = 3,   /* receiving failed; the connection worker reconnects */
    SDK_STATUS_CONNECTING = 4,       /* a connection attempt begins */
    SDK_STATUS_CONNECT_EXIT = 5,     /* the connection worker ends */
    SDK_STATUS_VIDEO_ON = 6,         /* VexaSDK_StartVideo, on the caller's thread */
    SDK_STATUS_AUDIO_ON = 7,         /* VexaSDK_StartAudio, on the caller's thread */
    SDK_STATUS_RECORD_START = 8,     /* the recording worker started */
    SDK_STATUS_VIDEO_OFF = 9,        /* VexaSDK_StopVideo or the last window deleted */
    SDK_STATUS_AUDIO_OFF = 16,       /* VexaSDK_StopAudio */
    SDK_STATUS_RECORD_STOP = 17,     /* the recording worker stopped */
    SDK_STATUS_LIVE_EXIT = 18,       /* the live worker ends (18, then 19) */
    SDK_STATUS_LIVE_EXIT2 = 19,
    SDK_STATUS_RECORD_EXIT = 20,     /* the recording worker ends */
    SDK_STATUS_LINK_LOST = 21        /* the stream link was lost while recording */
} SDK_StatusCode;

/* Second argument of VexaSDK_SetCallback: the callback slot. */
typedef enum SDK_CallbackType {
    SDK_CB_STATUS = 0,      /* SDK_StatusCallback */
    SDK_CB_EVENT = 1,       /* SDK_EventCallback */
    SDK_CB_VIDEO_FRAME = 2, /* SDK_VideoFrameCallback */
    SDK_CB_AUDIO_FRAME = 3, /* SDK_AudioFrameCallback */
    SDK_CB_MEDIA_INFO = 4,  /* SDK_MediaInfoCallback */
    SDK_CB_RECORD = 5,      /* SDK_RecordCallback */
    SDK_CB_MD_LEVEL = 6     /* SDK_MDLevelCallback */
} SDK_CallbackType;
#define SDK_CALLBACK_SLOTS 7

/* Codec of a frame (SDK_FrameInfo.codec) and of the talk-back audio. */
typedef enum SDK_CodecType {
    SDK_CODEC_JPEG = 0,
    SDK_CODEC_H264 = 1,
    SDK_CODEC_MPEG4 = 2,
    SDK_CODEC_NO_VIDEO = 3,
    SDK_CODEC_ADPCM = 4,
    SDK_CODEC_G711U = 5,
    SDK_CODEC_MPEG_AUDIO = 6,
    SDK_CODEC_L16 = 7,
    SDK_CODEC_AAC = 8,
    SDK_CODEC_AMR_NB = 9,
    SDK_CODEC_G711A = 10,
    SDK_CODEC_NO_AUDIO = 11
} SDK_CodecType;

/* Camera address and stream: passed by value to VexaSDK_SetNetwork (820 bytes). */
typedef struct SDK_NetworkInfo {
    char host[32];          /* dotted IPv4 text */
    int32_t rtspPort;       /* RTSP port (transports 0 and 1) */
    int32_t httpPort;       /* web port: RTSP over HTTP and the CGI requests */
    char user[128];
    char password[128];
    int32_t passwordIsHA1;  /* 1: password holds the Digest HA1 for the talk-back CGI requests */
    int32_t transport;      /* 0 RTSP over TCP (interleaved), 1 RTP over UDP, 2 RTSP over HTTP */
    int32_t multicast;      /* 1: RTP over UDP multicast */
    char streamPath[512];   /* the request URL is "rtsp://" host "/" streamPath */
} SDK_NetworkInfo;

/* On-screen text: passed by value to VexaSDK_SetOSD (700 bytes). */
typedef struct SDK_OSDInfo {
    int32_t showText2;       /* draw text2 as the first line */
    int32_t showText;
    int32_t showFps;
    int32_t showKbps;
    int32_t showCodec;
    int32_t showResolution;
    int32_t reserved1[6];
    int32_t position;        /* placement code of the text block */
    int32_t fontHeight;      /* pixels */
    int32_t textColour;      /* 0x00BBGGRR */
    int32_t backColour;      /* 0x00BBGGRR; 0x808000: no background */
    int32_t transparentBack;
    char fontFace[64];
    int32_t reserved2;
    int32_t reserved3;
    int32_t reserved4[12];
    char text[256];
    char text2[256];
} SDK_OSDInfo;

/* Motion-area editing overlay of one window: passed by value to VexaSDK_DrawMDSetting. */
typedef struct SDK_MDSetting {
    int32_t enable;
    int32_t current;          /* rectangle being edited, 0..2 */
    double rect[3][4];        /* left, top, right, bottom as fractions 0..1 of the picture */
    int32_t sensitivity[3];   /* 0..10 */
    int32_t reserved;
} SDK_MDSetting;

typedef struct SDK_VideoInfo {
    uint16_t bitCount;
    uint16_t width;
    uint16_t height;
    uint16_t unit;
    int32_t rate;
    uint32_t fourcc;     /* "MJPG", "H264" or "XVID" as little-endian characters; 0 for others */
    int32_t imageSize;   /* width * height * 3 */
} SDK_VideoInfo;

/* The fields of a wave format, in this order. */
typedef struct SDK_AudioInfo {
    uint16_t bitsPerSample;
    uint16_t channels;
    uint16_t formatTag;
    uint16_t blockAlign;
    int32_t samplesPerSec;
    int32_t extraSize;
    int32_t avgBytesPerSec;
} SDK_AudioInfo;

/* One received frame (76 bytes on 32-bit Windows; the pointers grow on 64-bit). */
typedef struct SDK_FrameInfo {
    const uint8_t *pBuf;   /* the frame's bytes, valid during the callback only */
    int32_t lLen;
    int32_t isVideo;
    int32_t codec;         /* SDK_CodecType */
    int32_t reserved;
    int32_t isKeyFrame;    /* audio frames: always 1 */
    uint32_t timeStamp;    /* RTP time stamp, host order */
    void *surface;         /* decoded pictures only: the renderer's offscreen surface */
    uint32_t arrivalTime;  /* milliseconds (timeGetTime) when the frame was completed */
    SDK_VideoInfo video;
    SDK_AudioInfo audio;
} SDK_FrameInfo;

/* The focus-measure rectangle of VexaSDK_SetAlgorithm (algorithm 0). */
typedef struct SDK_FocusArea {
    int32_t mode;          /* 0: set the measuring area; 1: show a second rectangle, pause */
    int32_t padding;
    double left, top, right, bottom; /* fractions of the picture */
} SDK_FocusArea;

/* Same layout as the Windows SYSTEMTIME. */
typedef struct SDK_SystemTime {
    uint16_t wYear;
    uint16_t wMonth;
    uint16_t wDayOfWeek;
    uint16_t wDay;
    uint16_t wHour;
    uint16_t wMinute;
    uint16_t wSecond;
    uint16_t wMilliseconds;
} SDK_SystemTime;

/* Record callback, kind RECCB_REC_FINISH: the finished file. */
typedef struct SDK_RecordFileInfo {
    char File[1024];        /* full path */
    SDK_SystemTime start;   /* local time of the file's first frame */
    SDK_SystemTime end;     /* local time when the file was finished */
    int32_t Len;            /* length in whole seconds, 0 if unknown */
    char ID[512];           /* the first record name */
} SDK_RecordFileInfo;

/* Record callback kinds. */
#define RECCB_REC_FINISH 0 /* data: const SDK_RecordFileInfo* */
#define RECCB_ADD_DIR 1    /* data: folder path text */
#define RECCB_REC_STATE 2  /* data: pointer to the int RecordState */

/* Event callback detail of a motion trigger (event 2) or an alarm input (event 4). */
typedef struct SDK_EventInfo {
    int32_t type;
    int32_t number;    /* motion or input number */
    int32_t subNumber; /* always 0 */
} SDK_EventInfo;

/* The callbacks; each gets last the user value registered with it. */
typedef void(VEXASDK_CALL *SDK_StatusCallback)(int code, void *user);
typedef void(VEXASDK_CALL *SDK_EventCallback)(int event, const void *detail, void *user);
typedef void(VEXASDK_CALL *SDK_VideoFrameCallback)(const SDK_FrameInfo *frame, void *user);
typedef void(VEXASDK_CALL *SDK_AudioFrameCallback)(const SDK_FrameInfo *frame, void *user);
typedef void(VEXASDK_CALL *SDK_MediaInfoCallback)(SDK_VideoInfo video, SDK_AudioInfo audio, const char *config,
                                                   void *user);
typedef void(VEXASDK_CALL *SDK_RecordCallback)(int kind, const void *data, void *user);
typedef void(VEXASDK_CALL *SDK_MDLevelCallback)(int percent, void *user);

#if defined(_WIN32) && !defined(VEXASDK_BUILDING)
#define VEXASDK_API __declspec(dllimport)
#else
#define VEXASDK_API
#endif

/* Library life cycle and handles. */
VEXASDK_API void VEXASDK_CALL VexaSDK_Init(void);
VEXASDK_API void VEXASDK_CALL VexaSDK_Exit(void);
VEXASDK_API SDK_HANDLE VEXASDK_CALL VexaSDK_New(void);
VEXASDK_API void VEXASDK_CALL VexaSDK_Delete(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_PreExit(SDK_HANDLE handle);

/* Streams and consumers. */
VEXASDK_API int VEXASDK_CALL VexaSDK_StartVideo(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_StopVideo(SDK_HANDLE handle);
VEXASDK_API int VEXASDK_CALL VexaSDK_StartAudio(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_StopAudio(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetAudioVolume(SDK_HANDLE handle, int volume);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetAudioMute(SDK_HANDLE handle, int mute);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetMute(SDK_HANDLE handle, int mute);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetStreamBufferTime(SDK_HANDLE handle, int milliseconds);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetIFrameOnly(SDK_HANDLE handle, int on);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetClientMode(SDK_HANDLE handle, int mode);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetNetwork(SDK_HANDLE handle, SDK_NetworkInfo network);
VEXASDK_API int VEXASDK_CALL VexaSDK_GetSDP(SDK_HANDLE handle, char *buffer);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetPause(SDK_HANDLE handle, int pause, int reserved);

/* Windows and drawing. */
VEXASDK_API void VEXASDK_CALL VexaSDK_AddWindow(SDK_HANDLE handle, HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_DeleteWindow(SDK_HANDLE handle, HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetWindowDisplay(SDK_HANDLE handle, HWND window, int on);
VEXASDK_API void VEXASDK_CALL VexaSDK_Repaint(SDK_HANDLE handle, HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_DrawDC(SDK_HANDLE handle, HDC dc, HWND window, int enable);
VEXASDK_API int VEXASDK_CALL VexaSDK_SetRotateAngle(SDK_HANDLE handle, int degrees);
VEXASDK_API void VEXASDK_CALL VexaSDK_StringNoVideo(SDK_HANDLE handle, const char *text);
VEXASDK_API void VEXASDK_CALL VexaSDK_StringConnecting(SDK_HANDLE handle, const char *text);
VEXASDK_API void VEXASDK_CALL VexaSDK_StringConnectedFail(SDK_HANDLE handle, const char *text);
VEXASDK_API void VEXASDK_CALL VexaSDK_StringNoVideo2(SDK_HANDLE handle, const wchar_t *text);
VEXASDK_API void VEXASDK_CALL VexaSDK_StringConnecting2(SDK_HANDLE handle, const wchar_t *text);
VEXASDK_API void VEXASDK_CALL VexaSDK_StringConnectedFail2(SDK_HANDLE handle, const wchar_t *text);

/* Callbacks: type is an SDK_CallbackType, callback the matching function type. */
VEXASDK_API void VEXASDK_CALL VexaSDK_SetCallback(SDK_HANDLE handle, int type, void *callback, void *user);
VEXASDK_API void VEXASDK_CALL VexaSDK_ResetCallback(SDK_HANDLE handle, int type);
VEXASDK_API void VEXASDK_CALL VexaSDK_ResetAllCallback(SDK_HANDLE handle);

/* On-screen text. */
VEXASDK_API void VEXASDK_CALL VexaSDK_SetOSD(SDK_HANDLE handle, SDK_OSDInfo osd);
VEXASDK_API void VEXASDK_CALL VexaSDK_StartOSD(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_StopOSD(SDK_HANDLE handle);

/* Digital zoom of one window. */
VEXASDK_API void VEXASDK_CALL VexaSDK_DigitalZoomEx(SDK_HANDLE handle, int level, int absolute, HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_DigitalZoomMoveEx(SDK_HANDLE handle, int x, int y, int absolute, HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_DigitalZoomStatusEx(SDK_HANDLE handle, int *percent, int *x, int *y,
                                                         HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_DigitalZoomGetPos(SDK_HANDLE handle, double *left, double *top, double *right,
                                                       double *bottom, HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_DigitalZoomMouseDrag(SDK_HANDLE handle, double left, double top, double right,
                                                          double bottom, HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_DigitalZoomOriginalSize(SDK_HANDLE handle, HWND window);
VEXASDK_API void VEXASDK_CALL VexaSDK_DigitalZoomSetDragPoint(SDK_HANDLE handle, int mode, int x, int y,
                                                             HWND window);

/* Motion detection and focus measure. */
VEXASDK_API int VEXASDK_CALL VexaSDK_StartMD(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_StopMD(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_AddMDRegion(SDK_HANDLE handle, double left, double top, double right,
                                                 double bottom, int sensitivity, int threshold);
VEXASDK_API void VEXASDK_CALL VexaSDK_ClearMDRegion(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_DisplayMDRegion(SDK_HANDLE handle, int on);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetMDSensitivity(SDK_HANDLE handle, int sensitivity);
VEXASDK_API void VEXASDK_CALL VexaSDK_DrawMDSetting(SDK_HANDLE handle, HWND window, SDK_MDSetting setting);
VEXASDK_API int VEXASDK_CALL VexaSDK_SetAlgorithm(SDK_HANDLE handle, int algorithm, int on, SDK_FocusArea *area);

/* Recording and snapshots. */
VEXASDK_API int VEXASDK_CALL VexaSDK_StartRecord(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_StopRecord(SDK_HANDLE handle);
VEXASDK_API int VEXASDK_CALL VexaSDK_Record(SDK_HANDLE handle, const char *path);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetRecordAudio(SDK_HANDLE handle, int on);
VEXASDK_API void VEXASDK_CALL VexaSDK_CreateRecordDirEx(SDK_HANDLE handle, int folderMode, int withMilliseconds,
                                                       const char *prefix);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetRecordPath(SDK_HANDLE handle, const char *folder);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetRecordPara(SDK_HANDLE handle, const char *first, const char *second);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetRecordFileDuration(SDK_HANDLE handle, int minutes);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetRecordSchedule(SDK_HANDLE handle, const int *const *table, int slotMinutes);
VEXASDK_API void VEXASDK_CALL VexaSDK_AddOneTimeSchedule(SDK_HANDLE handle, const char *from, const char *to);
VEXASDK_API void VEXASDK_CALL VexaSDK_DelOneTimeSchedule(SDK_HANDLE handle, const char *from, const char *to);
VEXASDK_API void VEXASDK_CALL VexaSDK_DelAllOneTimeSchedule(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetEventRecordSec(SDK_HANDLE handle, int preSeconds, int seconds);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetEventRecordRules(SDK_HANDLE handle, int type, int a, int b, int c);
VEXASDK_API void VEXASDK_CALL VexaSDK_ClearEventRecordRules(SDK_HANDLE handle);
VEXASDK_API int VEXASDK_CALL VexaSDK_EventRecordTrigger(SDK_HANDLE handle);
VEXASDK_API int VEXASDK_CALL VexaSDK_ManualRecordTrigger(SDK_HANDLE handle, int seconds);
VEXASDK_API int VEXASDK_CALL VexaSDK_CheckIfRecordByFile(SDK_HANDLE handle, const char *path);
VEXASDK_API int VEXASDK_CALL VexaSDK_CheckIfRecordByDir(SDK_HANDLE handle, const char *text);
VEXASDK_API int VEXASDK_CALL VexaSDK_CheckIfRecordInSchedule(SDK_HANDLE handle);
VEXASDK_API int VEXASDK_CALL VexaSDK_CheckIfRecordInEvent(SDK_HANDLE handle);
VEXASDK_API int VEXASDK_CALL VexaSDK_CheckIfRecordInManual(SDK_HANDLE handle);
VEXASDK_API int VEXASDK_CALL VexaSDK_GetRecordStatus(SDK_HANDLE handle);
VEXASDK_API int VEXASDK_CALL VexaSDK_Snapshot(SDK_HANDLE handle, const char *path, int mode);

/* Talk-back and camera events. */
VEXASDK_API int VEXASDK_CALL VexaSDK_StartMIC(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_StopMIC(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetMICCodec(SDK_HANDLE handle, int codec);
VEXASDK_API void VEXASDK_CALL VexaSDK_SetMICVolume(SDK_HANDLE handle, int volume);
VEXASDK_API int VEXASDK_CALL VexaSDK_StartEvent(SDK_HANDLE handle);
VEXASDK_API void VEXASDK_CALL VexaSDK_StopEvent(SDK_HANDLE handle);

#ifdef __cplusplus
}
#endif

#endif /* VEXASDK_H */
