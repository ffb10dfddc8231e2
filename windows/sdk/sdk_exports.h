// The two checks every export makes (library initialised, handle live) and the answer
// of each result kind when a check fails.
#pragma once

#include "VexaSDK.h"
#include "handle_registry.h"
#include "sdk_handle.h"

using SdkRegistry = HandleRegistry<CVexaSDK_Handle>;

// What the library builds each handle from: the live view, receivers, queue and clock.
HandleParts sdk_handle_parts();

// The process's one registry, built on first use and never torn down while the DLL is in.
SdkRegistry &sdk_registry();

// Status kind: 0 or the export's code, SDK_ERR_NOT_INIT, SDK_ERR_INVALID_HANDLE.
template <typename Work>
int with_handle_status(SDK_HANDLE handle, Work work)
{
    SdkRegistry &registry = sdk_registry();
    if (!registry.Initialised())
        return SDK_ERR_NOT_INIT;
    SdkRegistry::Ref object = registry.Find(handle);
    if (!object)
        return SDK_ERR_INVALID_HANDLE;
    return work(*object);
}

// Bool and query kinds: the export's value, or 0 when a check fails.
template <typename Work>
int with_handle_value(SDK_HANDLE handle, Work work)
{
    SdkRegistry &registry = sdk_registry();
    if (!registry.Initialised())
        return 0;
    SdkRegistry::Ref object = registry.Find(handle);
    return object ? work(*object) : 0;
}

// No result: nothing happens when a check fails.
template <typename Work>
void with_handle(SDK_HANDLE handle, Work work)
{
    SdkRegistry &registry = sdk_registry();
    if (!registry.Initialised())
        return;
    if (SdkRegistry::Ref object = registry.Find(handle))
        work(*object);
}

// Exports whose work comes with the handle's workers make the checks and answer by their
// kind meanwhile: SDK_ERR_UNSUPPORTED, 0, or nothing.
inline int answer_unsupported(SDK_HANDLE handle)
{
    return with_handle_status(handle, [](CVexaSDK_Handle &) { return SDK_ERR_UNSUPPORTED; });
}
inline int answer_zero(SDK_HANDLE handle)
{
    return with_handle_value(handle, [](CVexaSDK_Handle &) { return 0; });
}
inline void checks_only(SDK_HANDLE handle)
{
    with_handle(handle, [](CVexaSDK_Handle &) {});
}
