// Library life cycle, handles and callbacks.
#include "datagram.h"
#include "sdk_exports.h"

SdkRegistry &sdk_registry()
{
    static SdkRegistry registry;
    return registry;
}

extern "C" {

// The library holds one Winsock reference from each Init to its Exit: the talk-back, event
// and CGI connections rely on it, and when a stream receiver ends its own reference (the
// connection worker replaces it) the process's count must not reach zero, which would
// close every socket of the process.
void VEXASDK_CALL VexaSDK_Init(void)
{
    vexa::net::Startup();
    sdk_registry().Init();
}

void VEXASDK_CALL VexaSDK_Exit(void)
{
    if (sdk_registry().Exit())
        vexa::net::Cleanup(); // the reference of the matching Init, once its handles are gone
}

SDK_HANDLE VEXASDK_CALL VexaSDK_New(void)
{
    return sdk_registry().New([] { return std::make_unique<CVexaSDK_Handle>(sdk_handle_parts()); });
}

void VEXASDK_CALL VexaSDK_Delete(SDK_HANDLE handle)
{
    if (sdk_registry().Initialised())
        sdk_registry().Delete(handle);
}

void VEXASDK_CALL VexaSDK_PreExit(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { object.PreExit(); });
}

void VEXASDK_CALL VexaSDK_SetCallback(SDK_HANDLE handle, int type, void *callback, void *user)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { object.SetCallback(type, callback, user); });
}

void VEXASDK_CALL VexaSDK_ResetCallback(SDK_HANDLE handle, int type)
{
    with_handle(handle, [&](CVexaSDK_Handle &object) { object.ResetCallback(type); });
}

void VEXASDK_CALL VexaSDK_ResetAllCallback(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &object) { object.ResetAllCallback(); });
}

// Complete as they are: the checks only.
int VEXASDK_CALL VexaSDK_GetSDP(SDK_HANDLE handle, char *)
{
    return with_handle_status(handle, [](CVexaSDK_Handle &) { return 0; });
}

void VEXASDK_CALL VexaSDK_SetPause(SDK_HANDLE handle, int, int) { checks_only(handle); }

} // extern "C"
