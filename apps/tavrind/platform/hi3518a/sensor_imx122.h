// Driver of the Sony IMX122/IMX222 image sensor: the start-up register set written over
// the SPI port "/dev/ssp", and the 22-slot callback table through which the ISP's
// automatic exposure reads defaults, splits exposure into gains and integration time,
// writes them to the sensor and fetches the sensor's ISP tuning tables.
#pragma once

#include "mpi_isp.h"

#include <array>
#include <cstdint>

// Gain of k steps of 0.3 dB in 1024 = 1.0 form: analog 0..24 dB, digital 0..18 dB.
inline constexpr int kImxAnalogSteps = 81;
inline constexpr int kImxDigitalSteps = 61;
extern const std::array<uint32_t, kImxAnalogSteps> imx_analog_gain_table;
extern const std::array<uint32_t, kImxDigitalSteps> imx_digital_gain_table;

// One register write: register 0x200-0x3FF (bank in bits 11-8), low 8 bits of data.
// 0, or -1 when "/dev/ssp" cannot be opened.
int imx_spi_write(uint32_t reg, uint32_t data);
// The start-up register set (514 writes), then the closing banner.
void imx_load_register_set();
// 0 for mode 0 or 1, -1 otherwise.
int imx_set_image_mode(uint8_t mode);
// Hands imx_callback_table to the ISP; the ISP's result (0 on success).
int sensor_register_callback();

// The slots, as the ISP calls them.
ISP_SNS_EXPOSURE_S *imx_get_exposure_defaults(HI_S32 isp_dev);
void imx_update_integration_time(ISP_SNS_EXPOSURE_S *exposure);
ISP_SNS_GAIN_S *imx_get_gain_defaults(HI_S32 isp_dev);
void imx_update_gains(ISP_SNS_GAIN_S *gain);
HI_U32 imx_split_analog_gain(ISP_SNS_GAIN_S *gain, HI_U32 exposure, HI_U32 base);
HI_U32 imx_split_digital_gain(ISP_SNS_GAIN_S *gain, HI_U32 exposure, HI_U32 base);
void imx_set_frame_rate(ISP_SNS_EXPOSURE_S *exposure, HI_U8 fps);
HI_U16 imx_clamp_integration_time(ISP_SNS_EXPOSURE_S *exposure);
void imx_write_frame_length(ISP_SNS_EXPOSURE_S *exposure);
void imx_set_calibration_frame(HI_S32 mode);
HI_U8 imx_analog_gain_db(ISP_SNS_GAIN_S *gain);
HI_U8 imx_digital_gain_db(ISP_SNS_GAIN_S *gain);
HI_U32 imx_total_gain(ISP_SNS_GAIN_S *gain);
HI_S32 imx_get_isp_default(ISP_CMOS_DEFAULT_S *record);
HI_S32 imx_get_agc_table(ISP_CMOS_AGC_TABLE_S *record);
HI_S32 imx_get_noise_table(ISP_CMOS_NOISE_TABLE_S *record);
HI_S32 imx_get_demosaic(ISP_CMOS_DEMOSAIC_S *record);
HI_S32 imx_get_shading_table(ISP_CMOS_SHADING_TABLE_S *record);

extern const ISP_SENSOR_EXP_FUNC_S imx_callback_table;

// Tests: how long the start-up set waits for the sensor to settle (200 ms by default).
void imx_set_settle_delay_ms(int milliseconds);
