// VexaViewer.ocx's entry points: the class objects and self-registration.
#include "ole/ole_module.h"
#include "ole/property_page.h"
#include "ole/registry.h"
#include "quillon_ctrl.h"
#include "quillon_ids.h"
#include "resource.h"

#include <comcat.h>

namespace {

// Gives COM its way into the module, building class factories on request and writing or removing
// registry entries. DllMain stores the module handle first, because the string lookups behind the
// class entries load resources through it. Registration handles the type library, then the
// component categories, then the control and page classes, and unregistration follows the same
// order. Both take their class data from the same two entry builders, so they address the same
// keys.
class CQuillonPropPage final : public ole::PropertyPage {
  public:
    CQuillonPropPage() : PropertyPage(IDD_PROPPAGE_QUILLON, IDS_QUILLON_PPG_CAPTION) {}
};

// Returns at most 255 characters. If the string can't be loaded, the zeroed buffer yields an empty
// string.
std::wstring resource_string(UINT id)
{
    wchar_t text[256] = {};
    LoadStringW(ole::module_instance(), id, text, 256);
    return text;
}

ole::ClassEntries control_entries()
{
    return {&CLSID_Quillon, kControlProgId, resource_string(IDS_CONTROL_TYPE_NAME), true, kControlMiscStatus,
            &LIBID_QUILLONLib, L"1.0"};
}

ole::ClassEntries page_entries()
{
    return {&CLSID_QuillonPropPage, kPageProgId, resource_string(IDS_PAGE_TYPE_NAME), false, 0, nullptr, nullptr};
}

#ifdef _WIN64
// UnRegisterTypeLib looks up the entry for one platform, so the constant follows the bitness of
// the build.
constexpr SYSKIND kSysKind = SYS_WIN64;
#else
constexpr SYSKIND kSysKind = SYS_WIN32;
#endif

// The two categories that mark the control safe for scripting and for initialising.
struct Category {
    const GUID *id;
    const wchar_t *description;
};
const Category kCategories[] = {{&CATID_SafeForScripting_Quillon, L"Controls that are safely scriptable"},
                                {&CATID_SafeForInitializing_Quillon, L"Controls safely initializable from persistent data"}};

// For each category, registers its description, then lists the control's class under it. The first
// failure ends the loop and is returned; entries already written stay.
HRESULT register_categories()
{
    ICatRegister *registrar = nullptr;
    HRESULT status = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                      reinterpret_cast<void **>(&registrar));
    if (FAILED(status))
        return status;
    for (const auto &category : kCategories) {
        CATEGORYINFO info = {};
        info.catid = *category.id;
        info.lcid = 0x409;
        lstrcpynW(info.szDescription, category.description, 128); // cut to 127 characters
        status = registrar->RegisterCategories(1, &info);
        if (SUCCEEDED(status)) {
            CATID id = *category.id;
            status = registrar->RegisterClassImplCategories(CLSID_Quillon, 1, &id);
        }
        if (FAILED(status))
            break;
    }
    registrar->Release();
    return status;
}

HRESULT unregister_categories()
{
    ICatRegister *registrar = nullptr;
    HRESULT status = CoCreateInstance(CLSID_StdComponentCategoriesMgr, nullptr, CLSCTX_INPROC_SERVER, IID_ICatRegister,
                                      reinterpret_cast<void **>(&registrar));
    if (FAILED(status))
        return status;
    for (const auto &category : kCategories) {
        CATID id = *category.id;
        // Removes only the class's membership; the category's own entry stays registered.
        const HRESULT removed = registrar->UnRegisterClassImplCategories(CLSID_Quillon, 1, &id);
        // A failure doesn't stop the loop, so the second category is still tried. If the first
        // fails and the second succeeds, the first error is returned; if both fail, the second is.
        if (FAILED(removed))
            status = removed;
    }
    registrar->Release();
    return status;
}

// COM for the registration calls, whether or not the caller set it up.
class ComScope {
  public:
    // S_FALSE, meaning COM was already initialised on this thread, counts as success and also
    // needs a matching CoUninitialize. If the thread already uses another apartment model, the
    // call fails and there is nothing to balance.
    ComScope() : initialised_(SUCCEEDED(CoInitialize(nullptr))) {}
    ~ComScope()
    {
        if (initialised_)
            CoUninitialize();
    }

  private:
    bool initialised_;
};

} // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID)
{
    if (reason == DLL_PROCESS_ATTACH) {
        ole::set_module_instance(instance);
        // DllMain acts only on process attach, so thread notifications can be turned off.
        DisableThreadLibraryCalls(instance);
    }
    return TRUE;
}

extern "C" HRESULT STDAPICALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void **out)
{
    if (out == nullptr)
        return E_POINTER;
    *out = nullptr;
    IClassFactory *factory = nullptr;
    if (IsEqualCLSID(clsid, CLSID_Quillon))
        factory = new (std::nothrow) ole::ClassFactory<CQuillonCtrl>();
    else if (IsEqualCLSID(clsid, CLSID_QuillonPropPage))
        factory = new (std::nothrow) ole::ClassFactory<CQuillonPropPage>();
    else
        return CLASS_E_CLASSNOTAVAILABLE;
    if (factory == nullptr)
        return E_OUTOFMEMORY;
    const HRESULT status = factory->QueryInterface(iid, out);
    // Drops the creation reference. After a successful QueryInterface the caller's reference keeps
    // the factory alive.
    factory->Release();
    return status;
}

extern "C" HRESULT STDAPICALLTYPE DllCanUnloadNow()
{
    return ole::module_in_use() ? S_FALSE : S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllRegisterServer()
{
    ComScope com;
    ITypeLib *library = nullptr;
    // REGKIND_REGISTER makes loading also register the library, so the returned pointer is needed
    // only for its release.
    if (FAILED(LoadTypeLibEx(ole::module_path().c_str(), REGKIND_REGISTER, &library)))
        return SELFREG_E_TYPELIB;
    library->Release();
    // A failed category step leaves the control's class unregistered.
    if (FAILED(register_categories()))
        return SELFREG_E_CLASS;
    if (!ole::register_class(control_entries()) || !ole::register_class(page_entries()))
        return SELFREG_E_CLASS;
    return S_OK;
}

extern "C" HRESULT STDAPICALLTYPE DllUnregisterServer()
{
    ComScope com;
    // Tries the second locale only when the first fails; the step fails only if both do.
    if (FAILED(UnRegisterTypeLib(LIBID_QUILLONLib, 1, 0, 0x409, kSysKind)) &&
        FAILED(UnRegisterTypeLib(LIBID_QUILLONLib, 1, 0, 0, kSysKind)))
        return SELFREG_E_TYPELIB;
    if (FAILED(unregister_categories()))
        return SELFREG_E_CLASS;
    if (!ole::unregister_class(control_entries()) || !ole::unregister_class(page_entries()))
        return SELFREG_E_CLASS;
    return S_OK;
}
