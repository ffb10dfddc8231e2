// Class registration under HKEY_CLASSES_ROOT: the entries a control or a property page
// writes, written the same way every time (registering twice leaves one set) and removed whole.
#ifndef OLE_REGISTRY_H
#define OLE_REGISTRY_H

#include <windows.h>

#include <string>

namespace ole {

std::wstring guid_text(REFGUID guid);

// Sets the value (nullptr: the default value) of HKCR\key, creating the key.
bool set_class_value(const std::wstring &key, const wchar_t *name, const std::wstring &value);
bool remove_class_key(const std::wstring &key);

struct ClassEntries {
    const CLSID *clsid;
    const wchar_t *prog_id;
    std::wstring type_name;
    bool control;        // Control, Insertable, ToolboxBitmap32, MiscStatus, TypeLib, Version
    DWORD misc_status;
    const GUID *libid;
    const wchar_t *version;
};

bool register_class(const ClassEntries &entries);
bool unregister_class(const ClassEntries &entries);

} // namespace ole

#endif
