// The talk-back and camera event exports: the handle switches each worker on and off (a
// start before SetNetwork waits for the record), codec and gain go to the microphone.
#include "sdk_workers_access.h"

extern "C" {

int VEXASDK_CALL VexaSDK_StartMIC(SDK_HANDLE handle)
{
    return with_handle_status(handle, [](CVexaSDK_Handle &object) { return object.StartMic(); });
}
void VEXASDK_CALL VexaSDK_StopMIC(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { object.StopMic(); });
}
void VEXASDK_CALL VexaSDK_SetMICCodec(SDK_HANDLE handle, int codec)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { workers_of(object).Microphone().SetCodec(codec); });
}
void VEXASDK_CALL VexaSDK_SetMICVolume(SDK_HANDLE handle, int volume)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { workers_of(object).Microphone().SetVolume(volume); });
}
int VEXASDK_CALL VexaSDK_StartEvent(SDK_HANDLE handle)
{
    return with_handle_status(handle, [](CVexaSDK_Handle &object) { return object.StartEvent(); });
}
void VEXASDK_CALL VexaSDK_StopEvent(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { object.StopEvent(); });
}

} // extern "C"
