// Media-core users file: every process that uses the chip's media core registers in
// "/var/run/state.chk" under an fcntl lock. The registration that leaves exactly one user
// initialises the media core, the deregistration that leaves none releases it.
// Also reads the image-sensor kind from "/tmp/sensorType".
#pragma once

#include "mpi_sys.h"

#include <atomic>
#include <sys/types.h>

// Sensor kinds: 4 not read yet, 0 unknown or missing, 1 OV9712, 2 IMX122, 3 IMX222.
enum : int { kSensorUnknown = 0, kSensorOV9712 = 1, kSensorIMX122 = 2, kSensorIMX222 = 3, kSensorNotRead = 4 };
extern std::atomic<int> SensorType;

// True for the Sony sensors, which capture 1920x1080.
inline bool sensor_is_sony(int type) { return type == kSensorIMX122 || type == kSensorIMX222; }

// Reads "/tmp/sensorType" once (while SensorType is 4) and prints "sensor_type=%d".
void Vencvideoin_Get_Sensor_Type();

// op "on" registers, "off" deregisters (any case). 0 when the file was rewritten and,
// where this call made the first or last user, the media core was initialised or
// released; -1 otherwise (a failed initialisation takes the caller's line out again).
int HisCore_Register(const char *op, const char *name, pid_t pid);

// Decides whether one line "name,pid\n" of the users file stays (0) or is dropped (-1)
// during a rewrite by (op, name, pid).
int HisCore_Check_Entry(const char *op, const char *line, const char *name, pid_t pid);

// 1 initialises the media core, 0 releases it; 0 on success, -1 at the first failing step.
int HisCore_Init(int mode);
// The video-buffer pools of the media core for a sensor kind.
VB_CONF_S his_core_vb_conf(int sensor);

// Tests replace the media-core steps (HisCore_Init) to count or fail them; null restores.
using HisCoreInitHook = int (*)(int mode);
void his_core_set_init_hook(HisCoreInitHook hook);
