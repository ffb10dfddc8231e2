/*
 * Writes and removes the registry entries by which COM finds a class. register_class builds on
 * set_class_value and guid_text, and takes the server path from module_path(), so the module
 * instance must be set first. unregister_class removes the two root keys, CLSID and ProgID, with
 * everything under them.
 */
#include "registry.h"

#include "ole_module.h"

namespace ole {

std::wstring guid_text(REFGUID guid)
{
    // The braced text has 38 characters and a terminator, 39 in all, so 40 is enough.
    wchar_t text[40] = {};
    StringFromGUID2(guid, text, 40);
    return text;
}

bool set_class_value(const std::wstring &key, const wchar_t *name, const std::wstring &value)
{
    HKEY handle = nullptr;
    // Opens the key if it exists and creates missing parent keys, so callers need not write them
    // in order.
    if (RegCreateKeyExW(HKEY_CLASSES_ROOT, key.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &handle, nullptr) !=
        ERROR_SUCCESS)
        return false;
    // REG_SZ sizes are in bytes with the terminator: "Apartment" gives (9 + 1) * 2 = 20.
    const LONG status = RegSetValueExW(handle, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                                       static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t)));
    RegCloseKey(handle);
    return status == ERROR_SUCCESS;
}

bool remove_class_key(const std::wstring &key)
{
    const LONG status = RegDeleteTreeW(HKEY_CLASSES_ROOT, key.c_str());
    // A key that is already absent counts as removed, so unregistering twice still succeeds.
    if (status == ERROR_SUCCESS || status == ERROR_FILE_NOT_FOUND)
        return RegDeleteKeyW(HKEY_CLASSES_ROOT, key.c_str()) != ERROR_ACCESS_DENIED;
    return false;
}

bool register_class(const ClassEntries &entries)
{
    const std::wstring clsid = guid_text(*entries.clsid);
    const std::wstring key = L"CLSID\\" + clsid;
    bool ok = set_class_value(key, nullptr, entries.type_name) &&
              set_class_value(key + L"\\InprocServer32", nullptr, module_path()) &&
              set_class_value(key + L"\\InprocServer32", L"ThreadingModel", L"Apartment") &&
              set_class_value(key + L"\\ProgID", nullptr, entries.prog_id) &&
              set_class_value(entries.prog_id, nullptr, entries.type_name) &&
              set_class_value(std::wstring(entries.prog_id) + L"\\CLSID", nullptr, clsid);
    // libid and version are read only in this branch, so a property page may leave them null.
    if (ok && entries.control) {
        ok = set_class_value(key + L"\\Control", nullptr, L"") && set_class_value(key + L"\\Insertable", nullptr, L"") &&
             set_class_value(std::wstring(entries.prog_id) + L"\\Insertable", nullptr, L"") &&
             set_class_value(key + L"\\ToolboxBitmap32", nullptr, module_path() + L", 1") &&
             set_class_value(key + L"\\MiscStatus", nullptr, L"0") &&
             set_class_value(key + L"\\MiscStatus\\1", nullptr, std::to_wstring(entries.misc_status)) &&
             set_class_value(key + L"\\TypeLib", nullptr, guid_text(*entries.libid)) &&
             set_class_value(key + L"\\Version", nullptr, entries.version);
    }
    return ok;
}

bool unregister_class(const ClassEntries &entries)
{
    // Both removals run before the results are combined; a failure of the first does not skip the
    // second.
    const bool clsid = remove_class_key(L"CLSID\\" + guid_text(*entries.clsid));
    const bool prog_id = remove_class_key(entries.prog_id);
    return clsid && prog_id;
}

} // namespace ole
