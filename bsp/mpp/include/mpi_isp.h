// Image signal processor (ISP): initialisation, the run loop that paces the sensor and
// runs automatic exposure once per frame, the attribute stores of the image controls,
// and the registration of a sensor driver's 22-slot callback table.
#pragma once

#include "hi_types.h"

// Image attributes: picture size, frame rate (30, or 25), Bayer pattern.
typedef struct {
    HI_U16 u16Width;     // offset 0
    HI_U16 u16Height;    // offset 2
    HI_U16 u16FrameRate; // offset 4
    HI_U16 u16Reserved;
    HI_U32 enBayer;      // offset 8
} ISP_IMAGE_ATTR_S;

typedef struct {
    HI_U32 enWndMode;       // offset 0
    HI_U16 u16HorWndStart;  // offset 4
    HI_U16 u16HorWndLength; // offset 6
    HI_U16 u16VerWndStart;  // offset 8
    HI_U16 u16VerWndLength; // offset 10
} ISP_INPUT_TIMING_S;

#define GAMMA_NODE_NUMBER 257
typedef struct {
    HI_U32 enGammaCurve; // first word: curve type (0 default, 1 custom...)
    HI_U16 u16Gamma[GAMMA_NODE_NUMBER];
    HI_U16 u16Reserved;
} ISP_GAMMA_TABLE_S;

typedef struct {
    HI_BOOL bIrisEnable; // first word
    HI_BOOL bIrisCalEnable;
    HI_U32 u32IrisHoldValue;
} ISP_AI_ATTR_S;

#define AE_ZONE_ROW 15
#define AE_ZONE_COLUMN 17
typedef struct {
    HI_U32 enAEMode;
    HI_U16 u16ExpTimeMax;
    HI_U16 u16ExpTimeMin;
    HI_U16 u16DGainMax;
    HI_U16 u16DGainMin;
    HI_U16 u16AGainMax;
    HI_U16 u16AGainMin;
    HI_U8 u8ExpStep;
    HI_U8 u8Reserved;
    HI_S16 s16ExpTolerance;
    HI_U8 u8ExpCompensation;
    HI_U8 au8Reserved[3];
    HI_U32 enFrameEndUpdateMode;
    HI_BOOL bByPassAE;
    HI_U8 u8Weight[AE_ZONE_ROW][AE_ZONE_COLUMN];
    HI_U8 u8Reserved2;
} ISP_AE_ATTR_S;

typedef enum { OP_TYPE_AUTO = 0, OP_TYPE_MANUAL = 1 } ISP_OP_TYPE_E;

// Manual exposure with extended ranges; word 8 is the system gain (1024 = 1.0).
typedef struct {
    HI_BOOL bManualExpLineEnable;
    HI_BOOL bManualAGainEnable;
    HI_BOOL bManualDGainEnable;
    HI_BOOL bManualIspDGainEnable;
    HI_U32 u32ExpLine;
    HI_U32 u32AGain;
    HI_U32 u32DGain;
    HI_U32 u32IspDGain;
    HI_U32 u32SysGain; // word 8
    HI_BOOL bManualSysGainEnable;
} ISP_ME_ATTR_EX_S;

// Exposure state: words 1-3 are the analog, digital and ISP gains (1024 = 1.0).
typedef struct {
    HI_U32 u32ExpTime;  // lines
    HI_U32 u32AGain;
    HI_U32 u32DGain;
    HI_U32 u32IspDGain;
    HI_U32 u32Exposure; // total exposure: lines x gain, 1024 = 1.0
    HI_BOOL bExposureIsMAX;
    HI_U8 u8AveLum;
    HI_U8 au8Reserved[3];
} ISP_EXP_INFO_S;

typedef struct {
    HI_BOOL bEnable;
    HI_BOOL bManualEnable;
    HI_U8 u8StrengthMin;    // offset 8
    HI_U8 u8StrengthTarget; // offset 9: the manual strength
    HI_U8 au8SharpenAltD[8];
    HI_U8 au8Reserved[2];
} ISP_SHARPEN_ATTR_S;

typedef struct {
    HI_BOOL bEnable;
    HI_BOOL bManualEnable;
    HI_U8 u8ThreshTarget;  // offset 8: the manual threshold
    HI_U8 u8ThreshMax;     // offset 9
    HI_U8 au8SnrThresh[8]; // offsets 10-17: automatic thresholds by gain
    HI_U8 au8Reserved[2];
} ISP_DENOISE_ATTR_S;

// Wide dynamic range (dynamic range compression).
typedef struct {
    HI_BOOL bDRCEnable;
    HI_BOOL bDRCManualEnable;
    HI_U32 u32StrengthTarget; // word 2: the manual strength
    HI_U32 u32SlopeMax;
    HI_U32 u32SlopeMin;
    HI_U32 u32WhiteLevel;
    HI_U32 u32BlackLevel;
} ISP_DRC_ATTR_S;

typedef struct {
    HI_BOOL bEnable;
    HI_U8 u8Frequency; // mains frequency in hertz
    HI_U8 au8Reserved[3];
    HI_U32 enMode;
} ISP_ANTIFLICKER_S;

typedef struct {
    HI_U16 u16Rgain;
    HI_U16 u16Ggain; // applied to both green channels
    HI_U16 u16Bgain;
} ISP_MWB_ATTR_S;

typedef struct {
    HI_U8 u8RGStrength;
    HI_U8 u8BGStrength;
    HI_U8 u8ZoneSel;
    HI_U8 u8HighColorTemp;
    HI_U8 u8LowColorTemp;
    HI_U8 u8Speed;
    HI_U16 au16StaticWB[4];
    HI_U16 u16Reserved;
    HI_S32 as32CurvePara[6];
    HI_U8 u8weight[AE_ZONE_ROW][AE_ZONE_COLUMN];
    HI_U8 u8Reserved;
    HI_U16 u16RefTemp;
    HI_U16 u16Reserved2;
} ISP_AWB_ATTR_S;

// ---- Sensor registration -------------------------------------------------------------

// The sensor driver's exposure record (the driver owns it; the ISP keeps its address).
typedef struct {
    HI_U16 u16Reserved0;
    HI_U16 u16LinesOver;       // offset 2: lines beyond the nominal frame length
    HI_U32 u32IntTime;         // offset 4: integration time in lines
    HI_U32 u32Reserved8;
    HI_U32 u32Reserved12;      // offset 12
    HI_U16 u16Reserved16;
    HI_U16 u16FullLinesStd;    // offset 18: nominal frame length of the frame rate
    HI_U16 u16FullLinesAlt;    // offset 20
    HI_U16 u16Reserved22;
    HI_U16 u16FullLines;       // offset 24: current frame length in lines
    HI_U16 u16Reserved26;
    HI_U16 u16MaxIntTimeStep;  // offset 28
    HI_U16 u16Reserved30;
    HI_U16 u16MaxIntTime;      // offset 32
    HI_U16 u16Reserved34;
    HI_U16 u16MinIntTime;      // offset 36
    HI_U16 u16Reserved38;
    HI_U16 u16FullLinesLimit;  // offset 40
    HI_U16 u16Reserved42;
} ISP_SNS_EXPOSURE_S;

// The sensor driver's gain record.
typedef struct {
    HI_U32 u32DGain;        // offset 0: digital gain, fixed point with the digital shift
    HI_U32 u32AGain;        // offset 4: analog gain, fixed point with the analog shift
    HI_U32 u32IspDGain;     // offset 8: ISP digital gain (ISP shift)
    HI_U32 u32TotalGain;    // offset 12: total gain x 100
    HI_U32 u32DGainIndex;   // offset 16: 0.3 dB steps
    HI_U32 u32AGainIndex;   // offset 20
    HI_U32 au32Reserved[4];
    HI_U32 u32AGainLimit;   // offset 40: set by the ISP
    HI_U32 u32DGainLimit;   // offset 44: set by the ISP
    HI_U32 u32IspDGainMax;  // offset 48
    HI_U32 u32AGainMax;     // offset 52
    HI_U32 u32DGainMax;     // offset 56
    HI_U32 au32Reserved2[2];
    HI_U8 u8AGainShift;     // offset 68
    HI_U8 u8DGainShift;     // offset 69
    HI_U8 u8IspDGainShift;  // offset 70
    HI_U8 u8Reserved;       // offset 71
    HI_U32 u32Reserved72;   // offset 72
} ISP_SNS_GAIN_S;

// The ISP's tuning records, filled by the driver at registration.
typedef struct { HI_U8 au8Data[132]; } ISP_CMOS_DEFAULT_S;
typedef struct { HI_U8 au8Data[56]; } ISP_CMOS_AGC_TABLE_S;
typedef struct { HI_U8 au8Data[256]; } ISP_CMOS_NOISE_TABLE_S;
typedef struct { HI_U8 au8Data[18]; } ISP_CMOS_DEMOSAIC_S;
typedef struct { HI_U8 au8Data[794]; } ISP_CMOS_SHADING_TABLE_S;

// The 22-slot callback table. Empty slots are null.
typedef struct {
    ISP_SNS_EXPOSURE_S *(*pfn_get_exposure_defaults)(HI_S32 IspDev);            // 0
    HI_VOID (*pfn_update_integration_time)(ISP_SNS_EXPOSURE_S *pstExp);        // 1
    ISP_SNS_GAIN_S *(*pfn_get_gain_defaults)(HI_S32 IspDev);                   // 2
    HI_VOID (*pfn_update_gains)(ISP_SNS_GAIN_S *pstGain);                      // 3
    HI_VOID (*pfn_reserved4)(HI_VOID);                                         // 4
    HI_U32 (*pfn_split_analog_gain)(ISP_SNS_GAIN_S *pstGain, HI_U32 u32Exp, HI_U32 u32Base);  // 5
    HI_U32 (*pfn_split_digital_gain)(ISP_SNS_GAIN_S *pstGain, HI_U32 u32Exp, HI_U32 u32Base); // 6
    HI_VOID (*pfn_set_frame_rate)(ISP_SNS_EXPOSURE_S *pstExp, HI_U8 u8Fps);    // 7
    HI_U16 (*pfn_clamp_integration_time)(ISP_SNS_EXPOSURE_S *pstExp);          // 8
    HI_VOID (*pfn_write_frame_length)(ISP_SNS_EXPOSURE_S *pstExp);             // 9
    HI_VOID (*pfn_set_calibration_frame)(HI_S32 s32Mode);                      // 10
    HI_U8 (*pfn_analog_gain_db)(ISP_SNS_GAIN_S *pstGain);                      // 11
    HI_U8 (*pfn_digital_gain_db)(ISP_SNS_GAIN_S *pstGain);                     // 12
    HI_VOID (*pfn_reserved13)(HI_VOID);                                        // 13
    HI_U32 (*pfn_total_gain)(ISP_SNS_GAIN_S *pstGain);                         // 14
    HI_S32 (*pfn_get_isp_default)(ISP_CMOS_DEFAULT_S *pstDef);                 // 15
    HI_VOID (*pfn_reserved16)(HI_VOID);                                        // 16
    HI_S32 (*pfn_get_agc_table)(ISP_CMOS_AGC_TABLE_S *pstAgc);                 // 17
    HI_S32 (*pfn_get_noise_table)(ISP_CMOS_NOISE_TABLE_S *pstNoise);           // 18
    HI_S32 (*pfn_get_demosaic)(ISP_CMOS_DEMOSAIC_S *pstDemosaic);              // 19
    HI_S32 (*pfn_get_shading_table)(ISP_CMOS_SHADING_TABLE_S *pstShading);     // 20
    HI_S32 (*pfn_get_gamma_table)(ISP_GAMMA_TABLE_S *pstGamma);                // 21
} ISP_SENSOR_EXP_FUNC_S;

// One queued sensor-register write, applied by the run loop at the next frame boundary.
typedef struct {
    HI_U32 enSnsBus;       // 0: SSP ("/dev/ssp"), 1: I2C
    HI_U32 u32DevAddr;     // SSP: the register bank (0x02, 0x03)
    HI_U32 u32DevAddrByteNum;
    HI_U32 u32RegAddr;     // address within the bank
    HI_U32 u32RegAddrByteNum;
    HI_U32 u32Data;
    HI_U32 u32DataByteNum;
} ISP_SNS_REG_UPDATE_S;

#ifdef __cplusplus
static_assert(sizeof(ISP_IMAGE_ATTR_S) == 12 && offsetof(ISP_IMAGE_ATTR_S, u16Height) == 2 &&
              offsetof(ISP_IMAGE_ATTR_S, u16FrameRate) == 4 && offsetof(ISP_IMAGE_ATTR_S, enBayer) == 8);
static_assert(sizeof(ISP_INPUT_TIMING_S) == 12 && offsetof(ISP_INPUT_TIMING_S, u16HorWndStart) == 4 &&
              offsetof(ISP_INPUT_TIMING_S, u16HorWndLength) == 6 && offsetof(ISP_INPUT_TIMING_S, u16VerWndStart) == 8 &&
              offsetof(ISP_INPUT_TIMING_S, u16VerWndLength) == 10);
static_assert(offsetof(ISP_GAMMA_TABLE_S, enGammaCurve) == 0);
static_assert(offsetof(ISP_AI_ATTR_S, bIrisEnable) == 0);
static_assert(offsetof(ISP_AE_ATTR_S, u8Weight) + AE_ZONE_ROW * AE_ZONE_COLUMN < sizeof(ISP_AE_ATTR_S) + 1);
static_assert(offsetof(ISP_ME_ATTR_EX_S, u32SysGain) == 8 * 4);
static_assert(offsetof(ISP_EXP_INFO_S, u32AGain) == 4 && offsetof(ISP_EXP_INFO_S, u32DGain) == 8 &&
              offsetof(ISP_EXP_INFO_S, u32IspDGain) == 12);
static_assert(offsetof(ISP_SHARPEN_ATTR_S, u8StrengthTarget) == 9);
static_assert(offsetof(ISP_DENOISE_ATTR_S, u8ThreshTarget) == 8 && offsetof(ISP_DENOISE_ATTR_S, au8SnrThresh) == 10);
static_assert(offsetof(ISP_DRC_ATTR_S, u32StrengthTarget) == 8);
static_assert(sizeof(ISP_SNS_EXPOSURE_S) == 44 && offsetof(ISP_SNS_EXPOSURE_S, u16LinesOver) == 2 &&
              offsetof(ISP_SNS_EXPOSURE_S, u32IntTime) == 4 && offsetof(ISP_SNS_EXPOSURE_S, u32Reserved12) == 12 &&
              offsetof(ISP_SNS_EXPOSURE_S, u16FullLinesStd) == 18 && offsetof(ISP_SNS_EXPOSURE_S, u16FullLinesAlt) == 20 &&
              offsetof(ISP_SNS_EXPOSURE_S, u16FullLines) == 24 && offsetof(ISP_SNS_EXPOSURE_S, u16MaxIntTimeStep) == 28 &&
              offsetof(ISP_SNS_EXPOSURE_S, u16MaxIntTime) == 32 && offsetof(ISP_SNS_EXPOSURE_S, u16MinIntTime) == 36 &&
              offsetof(ISP_SNS_EXPOSURE_S, u16FullLinesLimit) == 40);
static_assert(sizeof(ISP_SNS_GAIN_S) == 76 && offsetof(ISP_SNS_GAIN_S, u32AGain) == 4 &&
              offsetof(ISP_SNS_GAIN_S, u32IspDGain) == 8 && offsetof(ISP_SNS_GAIN_S, u32TotalGain) == 12 &&
              offsetof(ISP_SNS_GAIN_S, u32DGainIndex) == 16 && offsetof(ISP_SNS_GAIN_S, u32AGainIndex) == 20 &&
              offsetof(ISP_SNS_GAIN_S, u32AGainLimit) == 40 && offsetof(ISP_SNS_GAIN_S, u32DGainLimit) == 44 &&
              offsetof(ISP_SNS_GAIN_S, u32IspDGainMax) == 48 && offsetof(ISP_SNS_GAIN_S, u32AGainMax) == 52 &&
              offsetof(ISP_SNS_GAIN_S, u32DGainMax) == 56 && offsetof(ISP_SNS_GAIN_S, u8AGainShift) == 68 &&
              offsetof(ISP_SNS_GAIN_S, u8DGainShift) == 69 && offsetof(ISP_SNS_GAIN_S, u8IspDGainShift) == 70 &&
              offsetof(ISP_SNS_GAIN_S, u32Reserved72) == 72);
static_assert(sizeof(ISP_CMOS_DEFAULT_S) == 132 && sizeof(ISP_CMOS_AGC_TABLE_S) == 56 &&
              sizeof(ISP_CMOS_NOISE_TABLE_S) == 256 && sizeof(ISP_CMOS_DEMOSAIC_S) == 18 &&
              sizeof(ISP_CMOS_SHADING_TABLE_S) == 794);
static_assert(sizeof(ISP_SENSOR_EXP_FUNC_S) == 22 * sizeof(void *));
static_assert(sizeof(ISP_SNS_REG_UPDATE_S) == 7 * 4 && offsetof(ISP_SNS_REG_UPDATE_S, u32RegAddr) == 12 &&
              offsetof(ISP_SNS_REG_UPDATE_S, u32Data) == 20);
extern "C" {
#endif

// Copies the table; refuses a missing table and a table without slot 15; calls slot 15,
// then each of slots 17-21 that is present, and marks the sensor registered.
HI_S32 HI_MPI_ISP_SensorRegCallBack(const ISP_SENSOR_EXP_FUNC_S *pstSensorExpFunc);
HI_S32 HI_MPI_ISP_SensorUnRegCallBack(HI_VOID);
HI_S32 HI_MPI_ISP_QueueSensorRegWrite(const ISP_SNS_REG_UPDATE_S *pstUpdate);

HI_S32 HI_MPI_ISP_Init(HI_VOID); // needs the system and a registered sensor
// Runs until HI_MPI_ISP_Exit: one pass per frame at the image frame rate (automatic
// exposure through the sensor's slots, queued register writes, one captured picture).
HI_S32 HI_MPI_ISP_Run(HI_VOID);
HI_S32 HI_MPI_ISP_Exit(HI_VOID);

HI_S32 HI_MPI_ISP_SetImageAttr(const ISP_IMAGE_ATTR_S *pstImageAttr); // frame rate 1..30
HI_S32 HI_MPI_ISP_GetImageAttr(ISP_IMAGE_ATTR_S *pstImageAttr);
HI_S32 HI_MPI_ISP_SetInputTiming(const ISP_INPUT_TIMING_S *pstInputTiming);
HI_S32 HI_MPI_ISP_GetInputTiming(ISP_INPUT_TIMING_S *pstInputTiming);
HI_S32 HI_MPI_ISP_SetGammaTable(const ISP_GAMMA_TABLE_S *pstGammaAttr);
HI_S32 HI_MPI_ISP_GetGammaTable(ISP_GAMMA_TABLE_S *pstGammaAttr);
HI_S32 HI_MPI_ISP_SetAIAttr(const ISP_AI_ATTR_S *pstAIAttr);
HI_S32 HI_MPI_ISP_GetAIAttr(ISP_AI_ATTR_S *pstAIAttr);
HI_S32 HI_MPI_ISP_SetAEAttr(const ISP_AE_ATTR_S *pstAEAttr);
HI_S32 HI_MPI_ISP_GetAEAttr(ISP_AE_ATTR_S *pstAEAttr);
HI_S32 HI_MPI_ISP_SetExposureType(HI_U32 enExpType); // ISP_OP_TYPE_E
HI_S32 HI_MPI_ISP_GetExposureType(HI_U32 *penExpType);
HI_S32 HI_MPI_ISP_SetMEAttrEx(const ISP_ME_ATTR_EX_S *pstMEAttr);
HI_S32 HI_MPI_ISP_GetMEAttrEx(ISP_ME_ATTR_EX_S *pstMEAttr);
HI_S32 HI_MPI_ISP_QueryExposureInfo(ISP_EXP_INFO_S *pstExpInfo);
HI_S32 HI_MPI_ISP_SetSharpenAttr(const ISP_SHARPEN_ATTR_S *pstSharpenAttr);
HI_S32 HI_MPI_ISP_GetSharpenAttr(ISP_SHARPEN_ATTR_S *pstSharpenAttr);
HI_S32 HI_MPI_ISP_SetDenoiseAttr(const ISP_DENOISE_ATTR_S *pstDenoiseAttr);
HI_S32 HI_MPI_ISP_GetDenoiseAttr(ISP_DENOISE_ATTR_S *pstDenoiseAttr);
HI_S32 HI_MPI_ISP_SetDRCAttr(const ISP_DRC_ATTR_S *pstDRCAttr);
HI_S32 HI_MPI_ISP_GetDRCAttr(ISP_DRC_ATTR_S *pstDRCAttr);
HI_S32 HI_MPI_ISP_SetAntiFlickerAttr(const ISP_ANTIFLICKER_S *pstAntiflicker);
HI_S32 HI_MPI_ISP_GetAntiFlickerAttr(ISP_ANTIFLICKER_S *pstAntiflicker);
HI_S32 HI_MPI_ISP_SetWBType(HI_U32 enWBType); // ISP_OP_TYPE_E
HI_S32 HI_MPI_ISP_GetWBType(HI_U32 *penWBType);
HI_S32 HI_MPI_ISP_SetMWBAttr(const ISP_MWB_ATTR_S *pstMWBAttr);
HI_S32 HI_MPI_ISP_GetMWBAttr(ISP_MWB_ATTR_S *pstMWBAttr);
HI_S32 HI_MPI_ISP_SetAWBAlgType(HI_U32 enALGType);
HI_S32 HI_MPI_ISP_GetAWBAlgType(HI_U32 *penALGType);
HI_S32 HI_MPI_ISP_SetAWBAttr(const ISP_AWB_ATTR_S *pstAWBAttr);
HI_S32 HI_MPI_ISP_GetAWBAttr(ISP_AWB_ATTR_S *pstAWBAttr);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
#include <cstdint>
#include <vector>
namespace mpp::isp {
// The exposure (lines at gain 1.0) that the virtual scene needs; automatic exposure
// splits it into integration time and gains through the sensor's slots.
void set_scene_exposure(uint32_t lines);
// Copy of a tuning record that registration filled through slot 15, 17, 18, 19 or 20.
std::vector<uint8_t> tuning_record(int slot);
} // namespace mpp::isp
#endif
