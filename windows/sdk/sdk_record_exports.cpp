// The recording exports: the handle switches the recording consumer, everything else is a
// setting or a query of the recording worker.
#include "sdk_workers_access.h"

extern "C" {

int VEXASDK_CALL VexaSDK_StartRecord(SDK_HANDLE handle)
{
    return with_handle_status(handle, [](CVexaSDK_Handle &object) { return object.StartRecord(); });
}
void VEXASDK_CALL VexaSDK_StopRecord(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { object.StopRecord(); });
}
int VEXASDK_CALL VexaSDK_Record(SDK_HANDLE handle, const char *text)
{
    // Only hands the text to SetFilePath, without calling StartRecord. The 0 says that both checks
    // passed; nothing about the path is reported.
    return with_handle_status(handle, [&](CVexaSDK_Handle &object) {
        recorder_of(object).SetFilePath(text);
        return 0;
    });
}
void VEXASDK_CALL VexaSDK_SetRecordAudio(SDK_HANDLE handle, int on)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { recorder_of(object).SetRecordAudio(on); });
}
void VEXASDK_CALL VexaSDK_CreateRecordDirEx(SDK_HANDLE handle, int folderMode, int withMilliseconds, const char *prefix)
{
    // Creates no folder itself: the three values go to SetNaming in the same order.
    with_handle(handle, [&](CVexaSDK_Handle &object) { recorder_of(object).SetNaming(folderMode, withMilliseconds, prefix); });
}
void VEXASDK_CALL VexaSDK_SetRecordPath(SDK_HANDLE handle, const char *folder)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { recorder_of(object).SetRecordFolder(folder); });
}
void VEXASDK_CALL VexaSDK_SetRecordPara(SDK_HANDLE handle, const char *first, const char *second)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { recorder_of(object).SetRecordNames(first, second); });
}
void VEXASDK_CALL VexaSDK_SetRecordFileDuration(SDK_HANDLE handle, int minutes)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { recorder_of(object).SetFileDurationMinutes(minutes); });
}
void VEXASDK_CALL VexaSDK_SetRecordSchedule(SDK_HANDLE handle, const int *const *table, int slotMinutes)
{
    // The argument order turns round here: the export takes the table first, the recorder the slot
    // length. The table is a pointer to row pointers and comes without row or column counts, so
    // its dimensions have to be agreed with the recorder.
    with_handle(handle, [&](CVexaSDK_Handle &object) { recorder_of(object).SetRecordSchedule(slotMinutes, table); });
}
void VEXASDK_CALL VexaSDK_AddOneTimeSchedule(SDK_HANDLE handle, const char *from, const char *to)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { recorder_of(object).AddOneTimeSchedule(from, to); });
}
void VEXASDK_CALL VexaSDK_DelOneTimeSchedule(SDK_HANDLE handle, const char *from, const char *to)
{
    // Removal names an entry by the same pair of texts that AddOneTimeSchedule takes; no index or
    // id is handed out when one is added.
    with_handle(handle, [&](CVexaSDK_Handle &object) { recorder_of(object).DelOneTimeSchedule(from, to); });
}
void VEXASDK_CALL VexaSDK_DelAllOneTimeSchedule(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { recorder_of(object).DelAllOneTimeSchedule(); });
}
void VEXASDK_CALL VexaSDK_SetEventRecordSec(SDK_HANDLE handle, int preSeconds, int seconds)
{
    // The event lengths and rules are set on the workers object, not on the recorder, while
    // EventRecordTrigger below goes straight to the recorder.
    with_handle(handle, [&](CVexaSDK_Handle &object) { workers_of(object).SetEventRecordSec(preSeconds, seconds); });
}
void VEXASDK_CALL VexaSDK_SetEventRecordRules(SDK_HANDLE handle, int type, int a, int b, int c)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { workers_of(object).SetEventRecordRule(type, a, b, c); });
}
void VEXASDK_CALL VexaSDK_ClearEventRecordRules(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { workers_of(object).ClearEventRecordRules(); });
}
int VEXASDK_CALL VexaSDK_EventRecordTrigger(SDK_HANDLE handle)
{
    // The trigger gives no result to the caller: 0 follows whenever the handle was found.
    // ManualRecordTrigger below differs, returning the recorder's own value.
    return with_handle_status(handle, [](CVexaSDK_Handle &object) {
        recorder_of(object).EventRecordTrigger();
        return 0;
    });
}
int VEXASDK_CALL VexaSDK_ManualRecordTrigger(SDK_HANDLE handle, int seconds)
{
    return with_handle_status(handle,
                              [&](CVexaSDK_Handle &object) { return recorder_of(object).ManualRecordTrigger(seconds); });
}
int VEXASDK_CALL VexaSDK_CheckIfRecordByFile(SDK_HANDLE handle, const char *path)
{
    // A 0 has several meanings: not recording to this path, library not initialised, or handle not
    // live. Only 1 is a definite answer. The same holds for the other yes-or-no queries below.
    return with_handle_value(handle, [&](CVexaSDK_Handle &object) { return recorder_of(object).IsRecordingFile(path) ? 1 : 0; });
}
int VEXASDK_CALL VexaSDK_CheckIfRecordByDir(SDK_HANDLE handle, const char *text)
{
    return with_handle_value(handle,
                             [&](CVexaSDK_Handle &object) { return recorder_of(object).IsRecordingInFolder(text) ? 1 : 0; });
}
int VEXASDK_CALL VexaSDK_CheckIfRecordInSchedule(SDK_HANDLE handle)
{
    // Schedule, event and manual recording are three separate questions, each with its own
    // registry lookup, so answers from successive calls may belong to different moments.
    return with_handle_value(handle, [](CVexaSDK_Handle &object) { return recorder_of(object).IsInRecordSchedule() ? 1 : 0; });
}
int VEXASDK_CALL VexaSDK_CheckIfRecordInEvent(SDK_HANDLE handle)
{
    return with_handle_value(handle, [](CVexaSDK_Handle &object) { return recorder_of(object).IsEventRecordActive() ? 1 : 0; });
}
int VEXASDK_CALL VexaSDK_CheckIfRecordInManual(SDK_HANDLE handle)
{
    return with_handle_value(handle, [](CVexaSDK_Handle &object) { return recorder_of(object).IsManualRecordActive() ? 1 : 0; });
}
int VEXASDK_CALL VexaSDK_GetRecordStatus(SDK_HANDLE handle)
{
    // The recorder's number is returned as it is, not reduced to 0 or 1. A state of 0 cannot be
    // told from a failed check.
    return with_handle_value(handle, [](CVexaSDK_Handle &object) { return recorder_of(object).RecordState(); });
}

} // extern "C"
