// The exports whose work arrives with the handle's workers. Each makes the two checks
// and answers by its kind until then: status exports SDK_ERR_UNSUPPORTED, boolean and
// query exports 0, the others nothing. VexaSDK_SetMute is VexaSDK_SetAudioMute under a
// second exported name.
#include "sdk_exports.h"

extern "C" {

// Recording and snapshots.
int VEXASDK_CALL VexaSDK_StartRecord(SDK_HANDLE handle) { return answer_unsupported(handle); }
void VEXASDK_CALL VexaSDK_StopRecord(SDK_HANDLE handle) { checks_only(handle); }
int VEXASDK_CALL VexaSDK_Record(SDK_HANDLE handle, const char *) { return answer_unsupported(handle); }
void VEXASDK_CALL VexaSDK_SetRecordAudio(SDK_HANDLE handle, int) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_CreateRecordDirEx(SDK_HANDLE handle, int, int, const char *) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetRecordPath(SDK_HANDLE handle, const char *) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetRecordPara(SDK_HANDLE handle, const char *, const char *) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetRecordFileDuration(SDK_HANDLE handle, int) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetRecordSchedule(SDK_HANDLE handle, const int *const *, int) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_AddOneTimeSchedule(SDK_HANDLE handle, const char *, const char *) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_DelOneTimeSchedule(SDK_HANDLE handle, const char *, const char *) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_DelAllOneTimeSchedule(SDK_HANDLE handle) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetEventRecordSec(SDK_HANDLE handle, int, int) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetEventRecordRules(SDK_HANDLE handle, int, int, int, int) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_ClearEventRecordRules(SDK_HANDLE handle) { checks_only(handle); }
int VEXASDK_CALL VexaSDK_EventRecordTrigger(SDK_HANDLE handle) { return answer_unsupported(handle); }
int VEXASDK_CALL VexaSDK_ManualRecordTrigger(SDK_HANDLE handle, int) { return answer_unsupported(handle); }
int VEXASDK_CALL VexaSDK_CheckIfRecordByFile(SDK_HANDLE handle, const char *) { return answer_zero(handle); }
int VEXASDK_CALL VexaSDK_CheckIfRecordByDir(SDK_HANDLE handle, const char *) { return answer_zero(handle); }
int VEXASDK_CALL VexaSDK_CheckIfRecordInSchedule(SDK_HANDLE handle) { return answer_zero(handle); }
int VEXASDK_CALL VexaSDK_CheckIfRecordInEvent(SDK_HANDLE handle) { return answer_zero(handle); }
int VEXASDK_CALL VexaSDK_CheckIfRecordInManual(SDK_HANDLE handle) { return answer_zero(handle); }
int VEXASDK_CALL VexaSDK_GetRecordStatus(SDK_HANDLE handle) { return answer_zero(handle); }

// Talk-back and camera events.
int VEXASDK_CALL VexaSDK_StartMIC(SDK_HANDLE handle) { return answer_unsupported(handle); }
void VEXASDK_CALL VexaSDK_StopMIC(SDK_HANDLE handle) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetMICCodec(SDK_HANDLE handle, int) { checks_only(handle); }
void VEXASDK_CALL VexaSDK_SetMICVolume(SDK_HANDLE handle, int) { checks_only(handle); }
int VEXASDK_CALL VexaSDK_StartEvent(SDK_HANDLE handle) { return answer_unsupported(handle); }
void VEXASDK_CALL VexaSDK_StopEvent(SDK_HANDLE handle) { checks_only(handle); }

} // extern "C"
