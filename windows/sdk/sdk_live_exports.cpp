// The exports that show a live stream: consumers, windows and drawing, snapshots.
#include "live_windows.h"
#include "sdk_exports.h"

namespace {

// The downcast is unchecked: it holds because sdk_handle_parts builds the live view of each handle
// as a CProcLive. If makeLive there returned another LiveView, this cast would still compile and
// then give undefined behaviour.
CProcLive &live_of(CVexaSDK_Handle &object) { return static_cast<CProcLive &>(object.Live()); }

} // namespace

extern "C" {

// Streams and consumers.
int VEXASDK_CALL VexaSDK_StartVideo(SDK_HANDLE handle)
{
    return with_handle_status(handle, [](CVexaSDK_Handle &object) { return object.StartVideo(); });
}
void VEXASDK_CALL VexaSDK_StopVideo(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { object.StopVideo(); });
}
int VEXASDK_CALL VexaSDK_StartAudio(SDK_HANDLE handle)
{
    return with_handle_status(handle, [](CVexaSDK_Handle &object) { return object.StartAudio(); });
}
void VEXASDK_CALL VexaSDK_StopAudio(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { object.StopAudio(); });
}
void VEXASDK_CALL VexaSDK_SetAudioVolume(SDK_HANDLE handle, int volume)
{
    // The volume is passed on as given, with no range check at this level; with a dead handle the
    // call does nothing and the caller gets no sign of it.
    with_handle(handle, [&](CVexaSDK_Handle &object) { object.Live().SetVolume(volume); });
}
void VEXASDK_CALL VexaSDK_SetAudioMute(SDK_HANDLE handle, int mute)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { object.Live().SetMute(mute); });
}
void VEXASDK_CALL VexaSDK_SetStreamBufferTime(SDK_HANDLE handle, int milliseconds)
{
    // Only stores the number in the loop's bufferTime; no consumer is restarted from here.
    with_handle(handle, [&](CVexaSDK_Handle &object) { object.Live().Loop().bufferTime.store(milliseconds); });
}
void VEXASDK_CALL VexaSDK_SetIFrameOnly(SDK_HANDLE handle, int on)
{
    // Any non-zero value, negative ones too, turns key frames only on. The setting goes to the
    // frame queue, not to the live view.
    with_handle(handle, [&](CVexaSDK_Handle &object) { object.LiveQueue().SetKeyFramesOnly(on != 0); });
}
void VEXASDK_CALL VexaSDK_SetClientMode(SDK_HANDLE handle, int mode)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { object.Live().SetClientMode(mode); });
}
void VEXASDK_CALL VexaSDK_SetNetwork(SDK_HANDLE handle, SDK_NetworkInfo network)
{
    // The lambda borrows the export's own parameter, which works because with_handle runs it
    // before returning.
    with_handle(handle, [&](CVexaSDK_Handle &object) { object.SetNetwork(network); });
}

// Windows and drawing.
void VEXASDK_CALL VexaSDK_AddWindow(SDK_HANDLE handle, HWND window)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).AddWindow(window); });
}
void VEXASDK_CALL VexaSDK_DeleteWindow(SDK_HANDLE handle, HWND window)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) {
        // The window is removed first because the answer decides the next step: when DeleteWindow
        // reports true, the handle's video is stopped as well, under the same registry reference.
        if (live_of(object).DeleteWindow(window))
            object.StopVideo();
    });
}
void VEXASDK_CALL VexaSDK_SetWindowDisplay(SDK_HANDLE handle, HWND window, int on)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).SetWindowDisplay(window, on); });
}
void VEXASDK_CALL VexaSDK_Repaint(SDK_HANDLE handle, HWND window)
{
    // The second argument is fixed to false, so callers of the export cannot choose it.
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).Repaint(window, false); });
}
void VEXASDK_CALL VexaSDK_DrawDC(SDK_HANDLE handle, HDC dc, HWND window, int enable)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).DrawDC(dc, window, enable); });
}
int VEXASDK_CALL VexaSDK_SetRotateAngle(SDK_HANDLE handle, int degrees)
{
    return with_handle_status(handle, [&](CVexaSDK_Handle &object) { return object.SetRotateAngle(degrees); });
}
void VEXASDK_CALL VexaSDK_StringNoVideo(SDK_HANDLE handle, const char *text)
{
    // The number picks the message: 0 for no video, 1 for connecting, 2 for a failed connection.
    // The wide-character exports below use the same numbers, so both sets must change together.
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).SetText(0, text); });
}
void VEXASDK_CALL VexaSDK_StringConnecting(SDK_HANDLE handle, const char *text)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).SetText(1, text); });
}
void VEXASDK_CALL VexaSDK_StringConnectedFail(SDK_HANDLE handle, const char *text)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).SetText(2, text); });
}
void VEXASDK_CALL VexaSDK_StringNoVideo2(SDK_HANDLE handle, const wchar_t *text)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).SetTextW(0, text); });
}
void VEXASDK_CALL VexaSDK_StringConnecting2(SDK_HANDLE handle, const wchar_t *text)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).SetTextW(1, text); });
}
void VEXASDK_CALL VexaSDK_StringConnectedFail2(SDK_HANDLE handle, const wchar_t *text)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { live_of(object).SetTextW(2, text); });
}

// Snapshots: mode 1 is not supported.
int VEXASDK_CALL VexaSDK_Snapshot(SDK_HANDLE handle, const char *path, int mode)
{
    // The mode is not tested here: the handle's Snapshot receives it as given, and its code is the
    // export's result.
    return with_handle_status(handle, [&](CVexaSDK_Handle &object) { return object.Snapshot(path, mode); });
}

} // extern "C"
