// The live worker's on-screen text, digital zoom, motion detection, focus measure and
// sound output: the settings the exports make (under the window-list lock, as every
// renderer call is) and the analysis and sound steps of the live thread.
#include "live_windows.h"

#include "sdk_log.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

// Least gap between two analysed pictures, in GetTickCount milliseconds: after one at 1000,
// AnalysisStep takes the next at 1300 or later.
constexpr std::uint32_t kAnalysisIntervalMs = 300;
// Event code for local motion. Its detail argument carries a bit mask in the pointer itself, so a
// receiver must not dereference it.
constexpr int kLocalMotionEvent = 22;

void set_rect(double (&rect)[4], double left, double top, double right, double bottom)
{
    rect[0] = left;
    rect[1] = top;
    rect[2] = right;
    rect[3] = bottom;
}

} // namespace

// Keeps a copy in osd_ and hands the text on to each window; CDraw::SetOSD skips a window that has
// no renderer yet.
void CProcLive::SetOSD(const SDK_OSDInfo &osd)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    osd_ = osd;
    for (auto &window : windows_)
        window->draw.SetOSD(osd);
}

void CProcLive::ShowOSD(bool on)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    osdOn_ = on ? 1 : 0;
    for (auto &window : windows_)
        if (CIDraw *renderer = window->draw.renderer) {
            if (on)
                renderer->StartOSD();
            else
                renderer->StopOSD();
        }
}

// Reads the zoom state back from the renderer instead of trusting the requested values. The caller
// must hold windowsLock_ and have checked that the renderer exists. A renderer that does not
// override the getters, such as CGDI, leaves the copies as they were.
void CProcLive::RefreshZoomCopies(LiveWindow &window)
{
    CIDraw *renderer = window.draw.renderer;
    renderer->ZoomGetRegion(&window.zoomSize, &window.zoomLeft, &window.zoomTop);
    renderer->ZoomGetPos(&window.zoomRect[0], &window.zoomRect[1], &window.zoomRect[2], &window.zoomRect[3]);
}

// Runs `work` on the window's renderer under the lock; nothing for an unknown window or
// one without a renderer.
#define WITH_RENDERER(hwnd, work)                                                                                      \
    do {                                                                                                               \
        std::lock_guard<std::recursive_mutex> hold(windowsLock_);                                                      \
        LiveWindow *window = Find(hwnd);                                                                               \
        if (window == nullptr || window->draw.renderer == nullptr)                                                     \
            return;                                                                                                    \
        CIDraw *renderer = window->draw.renderer;                                                                      \
        work;                                                                                                          \
    } while (0)

// The names window and renderer come from the macro's expansion. The copies are refreshed under
// the same lock hold as the zoom, so no other holder of the lock sees the new zoom with old
// copies.
void CProcLive::Zoom(HWND hwnd, int level, int absolute)
{
    WITH_RENDERER(hwnd, renderer->Zoom(level, absolute); RefreshZoomCopies(*window));
}

void CProcLive::ZoomMove(HWND hwnd, int x, int y, int absolute)
{
    WITH_RENDERER(hwnd, renderer->ZoomMove(x, y, absolute); RefreshZoomCopies(*window));
}

void CProcLive::ZoomOriginal(HWND hwnd)
{
    WITH_RENDERER(hwnd, renderer->ZoomOriginal(); RefreshZoomCopies(*window));
}

// The outputs stay unwritten for an unknown window, a missing renderer or one that does not
// override ZoomStatus, so the caller should initialise them.
void CProcLive::ZoomStatus(HWND hwnd, int *percent, int *x, int *y)
{
    WITH_RENDERER(hwnd, renderer->ZoomStatus(percent, x, y));
}

void CProcLive::SetDragPoint(HWND hwnd, int mode, int x, int y)
{
    WITH_RENDERER(hwnd, renderer->SetDragPoint(mode, x, y));
}

#undef WITH_RENDERER

// Asks the renderer when the window is ready, otherwise answers from zoomRect, which holds the
// last rectangle dragged or read back. For an unknown window the outputs are not touched.
void CProcLive::ZoomGetPos(HWND hwnd, double *left, double *top, double *right, double *bottom)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    LiveWindow *window = Find(hwnd);
    if (window == nullptr)
        return;
    if (window->ready && window->draw.renderer != nullptr) {
        window->draw.renderer->ZoomGetPos(left, top, right, bottom);
        return;
    }
    *left = window->zoomRect[0];
    *top = window->zoomRect[1];
    *right = window->zoomRect[2];
    *bottom = window->zoomRect[3];
}

void CProcLive::ZoomDrag(HWND hwnd, double left, double top, double right, double bottom)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    LiveWindow *window = Find(hwnd);
    if (window == nullptr)
        return;
    set_rect(window->zoomRect, left, top, right, bottom); // a renderer set up later applies it
    if (window->ready && window->draw.renderer != nullptr) {
        window->draw.renderer->ZoomDrag(left, top, right, bottom);
        // Replaces the requested rectangle stored above with the one the renderer reports.
        RefreshZoomCopies(*window);
    }
}

// Creates the detector on first use, so regions and sensitivity can be set before motion detection
// is switched on. It takes no lock itself: callers hold windowsLock_, which keeps two threads from
// each making one.
CMotionDetection &CProcLive::Detector()
{
    if (!motion_)
        motion_ = std::make_unique<CMotionDetection>();
    return *motion_;
}

// The detector is made before the flag is set, because AnalysisStep fetches both under the lock.
// Switching off clears only the flag; the detector and its regions remain.
void CProcLive::SetMotionOn(int on)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    if (on)
        Detector();
    context_.motion.on = on ? 1 : 0;
}

void CProcLive::AddMDRegion(double left, double top, double right, double bottom, int sensitivity, int threshold)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    // AddRegion takes sensitivity and threshold ahead of the rectangle, the reverse of this
    // method's own order.
    Detector().AddRegion(sensitivity, threshold, left, top, right, bottom);
}

void CProcLive::ClearMDRegion()
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    Detector().ClearRegions();
}

void CProcLive::DisplayMDRegion(int on)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    Detector();
    context_.motion.drawRegions = on;
}

void CProcLive::SetMDSensitivity(int sensitivity)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    Detector().SetSensitivity(sensitivity);
}

void CProcLive::DrawMDSetting(HWND hwnd, const SDK_MDSetting &setting)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    // One setting serves the analysis for all windows: the latest call wins, even when its window
    // is unknown. The copy in draw.mdSetting belongs to the one window.
    mdSetting_ = setting;
    if (LiveWindow *window = Find(hwnd)) {
        window->draw.mdSetting = setting;
        if (window->draw.renderer != nullptr)
            window->draw.renderer->SetMDSetting(setting);
    }
    if (setting.enable == 1)
        Detector();
}

// Switching off leaves both rectangles in place for the next switch-on. A given area is clamped in
// place, so the caller's structure changes too. Mode 1 sets only the second rectangle and pauses
// measuring, since AnalysisStep measures in mode 0 alone.
void CProcLive::SetFocus(int on, SDK_FocusArea *area)
{
    std::lock_guard<std::recursive_mutex> hold(windowsLock_);
    AlgorithmEntry &focus = context_.focus;
    focus.configured = 1;
    if (on == 0) {
        focus.on = 0;
        return;
    }
    if (!focusMade_) {
        // A first switch-on measures the middle third of the picture.
        focusMade_ = true;
        set_rect(focus.rect, 1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3);
        set_rect(focus.secondRect, 1.0 / 3, 1.0 / 3, 2.0 / 3, 2.0 / 3);
    }
    if (area == nullptr) {
        // Switching on without an area keeps the rectangle the user set before.
        focus.largest = 0;
        focus.mode = 0;
        focus.on = 1;
        return;
    }
    area->left = std::clamp(area->left, 0.0, 1.0);
    area->top = std::clamp(area->top, 0.0, 1.0);
    area->right = std::clamp(area->right, 0.0, 1.0);
    area->bottom = std::clamp(area->bottom, 0.0, 1.0);
    if (area->mode == 1) {
        set_rect(focus.secondRect, area->left, area->top, area->right, area->bottom);
        focus.mode = 1;
    } else {
        focus.mode = 0;
        // Tested after clamping, and with abs so that swapped edges pass. Left 0.40 and right 0.44
        // give 0.04 and are refused; mode is already 0 by then, so a pause ends even so.
        if (std::abs(area->right - area->left) < 0.05 || std::abs(area->bottom - area->top) < 0.05)
            return; // too small to measure: area and on flag stay
        set_rect(focus.rect, area->left, area->top, area->right, area->bottom);
        focus.largest = 0;
    }
    focus.on = 1;
}

// Snapshots the settings under the lock, converts and analyses without it so that the exports are
// not held up, then locks again briefly to store results.
void CProcLive::AnalysisStep()
{
    DrawContext context;
    SDK_MDSetting setting;
    CMotionDetection *detector;
    {
        std::lock_guard<std::recursive_mutex> hold(windowsLock_);
        if (context_.focus.on == 0 && context_.motion.on == 0 && mdSetting_.enable == 0)
            return;
        context = context_;
        setting = mdSetting_;
        detector = motion_.get(); // made before motion or the editing overlay can be on; never freed early
    }
    if (analysis_.size() != static_cast<std::size_t>(kAnalysisPictureBytes))
        analysis_.resize(kAnalysisPictureBytes);
    const std::uint32_t now = GetTickCount();
    // Unsigned subtraction survives the wrap of GetTickCount: from 0xFFFFFF00 to 0x50 gives 336,
    // which is due. The analysed_ flag lets the first picture through whatever lastAnalysis_
    // holds.
    if (analysed_ && now - lastAnalysis_ < kAnalysisIntervalMs)
        return;
    // A failed conversion returns before the time is noted, so the next call tries again without
    // waiting out the interval.
    if (videoDecoder_->Convert(analysis_.data(), kConvertGrey, kConvertAnalysis) == 0)
        return;
    analysed_ = true;
    lastAnalysis_ = now;

    // The detector can be null here when only the focus measure is on.
    if (detector != nullptr && (context.motion.on != 0 || setting.enable != 0)) {
        int alarm = detector->ProcessFrame(&callbacks_, analysis_.data(), context, setting, now);
        if (context.motion.on != 0) {
            {
                std::lock_guard<std::recursive_mutex> hold(windowsLock_);
                // Only the regions go back; copying the whole context would undo switches or focus
                // settings changed during the analysis.
                std::copy(std::begin(context.motion.regions), std::end(context.motion.regions),
                          std::begin(context_.motion.regions));
            }
            if (alarm) {
                // Bit i stands for region i: alarms in regions 0 and 2 give 1 + 4 = 5.
                std::uintptr_t mask = 0;
                for (int i = 0; i < 3; ++i)
                    if (context.motion.regions[i].alarm != 0)
                        mask |= 1u << i;
                callbacks_.Event(kLocalMotionEvent, reinterpret_cast<const void *>(mask));
                LocalMotionSeen(); // the local motion trigger's event recording
            }
        }
    }
    if (context.focus.on != 0 && context.focus.mode == 0) {
        const double *r = context.focus.rect;
        double value = measure_sharpness(analysis_.data(), kAnalysisPictureWidth, kAnalysisPictureHeight,
                                         {r[0], r[1], r[2], r[3]}, context.rotation);
        std::lock_guard<std::recursive_mutex> hold(windowsLock_);
        context_.focus.value = value;
        // Compares with the shared peak, not the snapshot's, so a reset by SetFocus during the
        // measurement is respected.
        context_.focus.largest = std::max(context_.focus.largest, value);
    }
}

// Applies the current volume and mute at once, because PlaySound passes them on only after a
// change.
void CProcLive::OpenSound(const SDK_AudioInfo &info)
{
    soundOut_.Open(info);
    CISound *sound = soundOut_.Sound();
    if (sound == nullptr)
        return;
    soundOut_.volume = volume_.load();
    sound->SetVolume(soundOut_.volume);
    sound->SetMute(mute_.load());
}

void CProcLive::PlaySound()
{
    CISound *sound = soundOut_.Sound();
    if (sound == nullptr)
        return;
    // The flag is cleared before the value is read; in the reverse order, a change landing between
    // the two could lose its flag and never reach the device.
    if (volumeChanged_.exchange(0) != 0) {
        soundOut_.volume = volume_.load();
        sound->SetVolume(soundOut_.volume);
    }
    if (muteChanged_.exchange(0) != 0)
        sound->SetMute(mute_.load());
    sound->PlayAudio(&sound_);
}

void CProcLive::ReleaseSound() { soundOut_.Release(); }
