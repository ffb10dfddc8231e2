// The live worker on Windows: the application's windows it draws into, the placeholder
// texts, rotation and on-screen-text settings, and the per-frame work of the live thread
// (decode, set the renderers up, snapshot, draw). Every renderer call runs under the
// window-list lock; the placeholder drawing only tries it.
#pragma once

#include "analysis.h"
#include "audio/wave_out.h"
#include "decoder.h"
#include "draw.h"
#include "live_view.h"

#include <memory>
#include <mutex>
#include <vector>

struct LiveWindow {
    int ready = 0;
    HWND hwnd = nullptr;
    CDraw draw;
    int display = 1;
    float zoomLeft = 0, zoomTop = 0, zoomSize = 1.0f;
    double zoomRect[4] = {};
};

class CProcLive : public LiveView {
public:
    static constexpr int kTextChars = 256;

    CProcLive(CallbackTable &callbacks, LiveEnv env);
    ~CProcLive() override;

    void AddWindow(HWND hwnd);
    bool DeleteWindow(HWND hwnd); // true when the list is empty afterwards
    void SetWindowDisplay(HWND hwnd, int on);
    void Repaint(HWND hwnd, bool all);
    void RepaintAll() override { Repaint(nullptr, true); }
    void DrawDC(HDC dc, HWND hwnd, int enable);
    void SetRotation(int quarterTurns) override;
    void SetText(int which, const char *text);     // 0 no video, 1 connecting, 2 failed
    void SetTextW(int which, const wchar_t *text);

    void VideoStep(const SDK_FrameInfo &frame) override;
    void AudioStep(const SDK_FrameInfo &frame) override;
    void IdleStep() override;
    void ReleaseSound() override;

    // On-screen text, digital zoom, motion detection, focus measure (live_controls.cpp).
    void SetOSD(const SDK_OSDInfo &osd);
    void ShowOSD(bool on);
    void Zoom(HWND hwnd, int level, int absolute);
    void ZoomMove(HWND hwnd, int x, int y, int absolute);
    void ZoomStatus(HWND hwnd, int *percent, int *x, int *y);
    void ZoomGetPos(HWND hwnd, double *left, double *top, double *right, double *bottom);
    void ZoomDrag(HWND hwnd, double left, double top, double right, double bottom);
    void ZoomOriginal(HWND hwnd);
    void SetDragPoint(HWND hwnd, int mode, int x, int y);
    void SetMotionOn(int on);
    void AddMDRegion(double left, double top, double right, double bottom, int sensitivity, int threshold);
    void ClearMDRegion();
    void DisplayMDRegion(int on);
    void SetMDSensitivity(int sensitivity);
    void DrawMDSetting(HWND hwnd, const SDK_MDSetting &setting);
    void SetFocus(int on, SDK_FocusArea *area);
    void ThreadStarted() override { SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST); }
    void ThreadEnding() override;

private:
    LiveWindow *Find(HWND hwnd); // under the lock
    void Placeholder(LiveWindow &window, bool repaint); // under the lock
    void WriteSnapshot(const std::string &path, int width, int height);
    CMotionDetection &Detector(); // under the lock; made on first use
    void RefreshZoomCopies(LiveWindow &window); // under the lock
    void AnalysisStep();
    void OpenSound(const SDK_AudioInfo &info);
    void PlaySound();

    std::recursive_mutex windowsLock_;
    std::vector<std::unique_ptr<LiveWindow>> windows_;
    char texts_[3][kTextChars] = {"No Video", "Connecting", "Connected Fail"};
    wchar_t textsW_[3][kTextChars] = {L"No Video", L"Connecting", L"Connected Fail"};
    bool wide_ = false;
    SDK_OSDInfo osd_{};
    int osdOn_ = 0;

    // The live thread's own.
    std::unique_ptr<CTransDecoder> videoDecoder_;
    std::unique_ptr<CTransDecoder> audioDecoder_;
    SDK_FrameInfo picture_{};
    std::vector<std::uint8_t> pictureBuffer_;
    std::vector<std::uint8_t> snapshotBuffer_;
    SDK_FrameInfo sound_{};
    std::vector<std::uint8_t> soundBuffer_;
    DrawContext context_;

    // Analysis: the detector and focus flag are made by the exports under the lock.
    std::unique_ptr<CMotionDetection> motion_;
    bool focusMade_ = false;
    SDK_MDSetting mdSetting_{};
    std::vector<std::uint8_t> analysis_;
    std::uint32_t lastAnalysis_ = 0;
    bool analysed_ = false;
    SoundHolder soundOut_;
};
