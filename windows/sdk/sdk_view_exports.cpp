// The exports for the on-screen text, the digital zoom of a window, motion detection and
// the focus measure. Each makes the two checks of every export first.
#include "live_windows.h"
#include "sdk_exports.h"
#include "sdk_log.h"

namespace {

// The same unchecked downcast as in the live stream exports, private to this file through the
// unnamed namespace. Both copies depend on sdk_handle_parts making a CProcLive and must follow if
// that changes.
CProcLive &live_of(CVexaSDK_Handle &object) { return static_cast<CProcLive &>(object.Live()); }

// A no-result export on the handle's live worker.
template <typename Work>
void on_live(SDK_HANDLE handle, Work work)
{
    // The work runs before the export returns and while with_handle still holds its reference, so
    // lambdas may capture parameters by reference. When a check fails it is not called at all.
    with_handle(handle, [&](CVexaSDK_Handle &object) { work(live_of(object)); });
}

// The one algorithm number that VexaSDK_SetAlgorithm acts on.
constexpr int kFocusAlgorithm = 0;

} // namespace

extern "C" {

// On-screen text.
void VEXASDK_CALL VexaSDK_SetOSD(SDK_HANDLE handle, SDK_OSDInfo osd)
{
    on_live(handle, [&](CProcLive &live) { live.SetOSD(osd); });
}
void VEXASDK_CALL VexaSDK_StartOSD(SDK_HANDLE handle)
{
    on_live(handle, [](CProcLive &live) { live.ShowOSD(true); });
}
void VEXASDK_CALL VexaSDK_StopOSD(SDK_HANDLE handle)
{
    on_live(handle, [](CProcLive &live) { live.ShowOSD(false); });
}

// Digital zoom.
void VEXASDK_CALL VexaSDK_DigitalZoomEx(SDK_HANDLE handle, int level, int absolute, HWND window)
{
    // The window is the last argument of the zoom exports but the first of the CProcLive methods.
    // Level and absolute keep their order, and as both are int a swap would still compile.
    on_live(handle, [&](CProcLive &live) { live.Zoom(window, level, absolute); });
}
void VEXASDK_CALL VexaSDK_DigitalZoomMoveEx(SDK_HANDLE handle, int x, int y, int absolute, HWND window)
{
    on_live(handle, [&](CProcLive &live) { live.ZoomMove(window, x, y, absolute); });
}
void VEXASDK_CALL VexaSDK_DigitalZoomStatusEx(SDK_HANDLE handle, int *percent, int *x, int *y, HWND window)
{
    // With a dead handle the three outputs are left unwritten and the export has no result to say
    // so, so callers should set them beforehand. DigitalZoomGetPos behaves the same way.
    on_live(handle, [&](CProcLive &live) { live.ZoomStatus(window, percent, x, y); });
}
void VEXASDK_CALL VexaSDK_DigitalZoomGetPos(SDK_HANDLE handle, double *left, double *top, double *right,
                                           double *bottom, HWND window)
{
    on_live(handle, [&](CProcLive &live) { live.ZoomGetPos(window, left, top, right, bottom); });
}
void VEXASDK_CALL VexaSDK_DigitalZoomMouseDrag(SDK_HANDLE handle, double left, double top, double right,
                                              double bottom, HWND window)
{
    on_live(handle, [&](CProcLive &live) { live.ZoomDrag(window, left, top, right, bottom); });
}
void VEXASDK_CALL VexaSDK_DigitalZoomOriginalSize(SDK_HANDLE handle, HWND window)
{
    on_live(handle, [&](CProcLive &live) { live.ZoomOriginal(window); });
}
void VEXASDK_CALL VexaSDK_DigitalZoomSetDragPoint(SDK_HANDLE handle, int mode, int x, int y, HWND window)
{
    on_live(handle, [&](CProcLive &live) { live.SetDragPoint(window, mode, x, y); });
}

// Motion detection and focus measure.
int VEXASDK_CALL VexaSDK_StartMD(SDK_HANDLE handle)
{
    // Uses with_handle_status because on_live returns nothing. The 0 means that the handle was
    // found; SetMotionOn reports nothing through it.
    return with_handle_status(handle, [](CVexaSDK_Handle &object) {
        live_of(object).SetMotionOn(1);
        return 0;
    });
}
void VEXASDK_CALL VexaSDK_StopMD(SDK_HANDLE handle)
{
    on_live(handle, [](CProcLive &live) { live.SetMotionOn(0); });
}
void VEXASDK_CALL VexaSDK_AddMDRegion(SDK_HANDLE handle, double left, double top, double right, double bottom,
                                     int sensitivity, int threshold)
{
    on_live(handle, [&](CProcLive &live) { live.AddMDRegion(left, top, right, bottom, sensitivity, threshold); });
}
void VEXASDK_CALL VexaSDK_ClearMDRegion(SDK_HANDLE handle)
{
    on_live(handle, [](CProcLive &live) { live.ClearMDRegion(); });
}
void VEXASDK_CALL VexaSDK_DisplayMDRegion(SDK_HANDLE handle, int on)
{
    on_live(handle, [&](CProcLive &live) { live.DisplayMDRegion(on); });
}
void VEXASDK_CALL VexaSDK_SetMDSensitivity(SDK_HANDLE handle, int sensitivity)
{
    on_live(handle, [&](CProcLive &live) { live.SetMDSensitivity(sensitivity); });
}
void VEXASDK_CALL VexaSDK_DrawMDSetting(SDK_HANDLE handle, HWND window, SDK_MDSetting setting)
{
    on_live(handle, [&](CProcLive &live) {
        // Logged inside the lambda, so a call that fails a check never gets as far as the log.
        sdk_log(1, "VexaSDK_DrawMDSetting()\n");
        live.DrawMDSetting(window, setting);
    });
}
int VEXASDK_CALL VexaSDK_SetAlgorithm(SDK_HANDLE handle, int algorithm, int on, SDK_FocusArea *area)
{
    return with_handle_status(handle, [&](CVexaSDK_Handle &object) {
        // Another number, say 1, skips SetFocus and still returns 0, so 0 tells the caller that
        // the handle was found and not that the focus measure changed.
        if (algorithm == kFocusAlgorithm)
            live_of(object).SetFocus(on, area);
        return 0;
    });
}

} // extern "C"
