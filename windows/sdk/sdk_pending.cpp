// The exports whose work arrives with the handle's workers. Each makes the two checks
// and answers by its kind until then: status exports SDK_ERR_UNSUPPORTED, boolean and
// query exports 0, the others nothing. VexaSDK_SetMute is VexaSDK_SetAudioMute under a
// second exported name.
#include "sdk_exports.h"

extern "C" {

// On-screen text.
void VEXASDK_CALL VexaSDK_SetOSD(SDK_HANDLE handle, SDK_OSDInfo) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_StartOSD(SDK_HANDLE handle) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_StopOSD(SDK_HANDLE handle) { checks_only(handle); }

// Digital zoom.
void VEXASDK_CALL VexaSDK_DigitalZoomEx(SDK_HANDLE handle, int, int, HWND) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_DigitalZoomMoveEx(SDK_HANDLE handle, int, int, int, HWND) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_DigitalZoomStatusEx(SDK_HANDLE handle, int *, int *, int *, HWND) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_DigitalZoomGetPos(SDK_HANDLE handle, double *, double *, double *, double *, HWND)
{
    checks_only(handle);
}
void VEXASDK_CALL VexaSDK_DigitalZoomMouseDrag(SDK_HANDLE handle, double, double, double, double, HWND)
{
    checks_only(handle);
}
void VEXASDK_CALL VexaSDK_DigitalZoomOriginalSize(SDK_HANDLE handle, HWND) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_DigitalZoomSetDragPoint(SDK_HANDLE handle, int, int, int, HWND) { checks_only(handle); }

// Motion detection and focus measure.
int VEXASDK_CALL VexaSDK_StartMD(SDK_HANDLE handle) { return answer_unsupported(handle); }
void VEXASDK_CALL VexaSDK_StopMD(SDK_HANDLE handle) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_AddMDRegion(SDK_HANDLE handle, double, double, double, double, int, int)
{
    checks_only(handle);
}
void VEXASDK_CALL VexaSDK_ClearMDRegion(SDK_HANDLE handle) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_DisplayMDRegion(SDK_HANDLE handle, int) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetMDSensitivity(SDK_HANDLE handle, int) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_DrawMDSetting(SDK_HANDLE handle, HWND, SDK_MDSetting) { checks_only(handle); }
int VEXASDK_CALL VexaSDK_SetAlgorithm(SDK_HANDLE handle, int, int, SDK_FocusArea *)
{
    return answer_unsupported(handle);
}

} // extern "C"
