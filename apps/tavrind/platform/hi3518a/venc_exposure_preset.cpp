// The exposure preset of the Sony sensors: once a second the ISP's exposure level (the
// product of its analog, digital and ISP gains) is read; a dark scene (level above 22)
// raises brightness by 50 and lowers contrast by 25, a bright one (below 18) takes the
// offset away, and the band between keeps what is set.
#include "venc_image.h"

#include "mpi_isp.h"
#include "camera_log.h"

#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

constexpr int kDarkOffset = 50;

struct PresetThread {
    std::mutex mutex;
    std::condition_variable wake;
    bool stop = false;
    std::thread thread;
};

// Never destroyed: a process that exits without the video input's release (a failed
// start-up) must not end in the destructor of a thread that still runs.
PresetThread &preset_thread()
{
    static PresetThread *state = new PresetThread;
    return *state;
}

void run_preset()
{
    PresetThread &t = preset_thread();
    ExposurePresetState state;
    std::unique_lock lock(t.mutex);
    while (!t.stop) {
        lock.unlock();
        Vencvideoin_Exposure_Pass(state);
        lock.lock();
        t.wake.wait_for(lock, std::chrono::seconds(1), [&] { return t.stop; });
    }
}

} // namespace

int exposure_preset_step(ExposurePresetState &state, double level, int offset, bool &rerun)
{
    rerun = false;
    const double previous = state.previous_level;
    state.previous_level = level;
    if (std::fabs(previous - level) < 0.5)
        return offset;
    if (level > 22)
        offset = kDarkOffset;
    else if (level < 18)
        offset = 0;
    else
        return offset; // the band between keeps the offset
    rerun = offset != state.last_preset;
    state.last_preset = offset;
    return offset;
}

void Vencvideoin_Exposure_Pass(ExposurePresetState &state)
{
    ISP_EXP_INFO_S info{};
    if (HI_MPI_ISP_QueryExposureInfo(&info) != 0)
        return;
    const double level = info.u32AGain / 1024.0 * (info.u32DGain / 1024.0) * (info.u32IspDGain / 1024.0);
    bool rerun = false;
    const int offset = exposure_preset_step(state, level, image_preset_offset(), rerun);
    if (rerun)
        image_apply_preset_offset(offset, true);
}

int Vencvideoin_Start_Exposure_Thread()
{
    PresetThread &t = preset_thread();
    std::lock_guard lock(t.mutex);
    if (t.thread.joinable())
        return 0;
    t.stop = false;
    try {
        t.thread = std::thread(run_preset);
    } catch (const std::system_error &e) {
        VLOG(kLogAlways, "exposure preset thread not created: %s\n", e.what());
        return -1;
    }
    return 0;
}

void Vencvideoin_Stop_Exposure_Thread()
{
    PresetThread &t = preset_thread();
    std::thread thread;
    {
        std::lock_guard lock(t.mutex);
        t.stop = true;
        thread = std::move(t.thread);
    }
    t.wake.notify_all();
    if (thread.joinable())
        thread.join();
}
