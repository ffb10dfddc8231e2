// The control's settings file: one profile file per camera under the user's application
// data, used only while "LoadINI" is on.
#include "quillon_ctrl.h"

#include <shlobj.h>

#include <cwchar>

namespace {

void log_line(const std::wstring &line)
{
    OutputDebugStringW((L"VexaViewer: " + line + L"\n").c_str());
}

// Falls back to the root of drive C when the shell can't supply the folder, so callers get a
// non-empty base path either way.
std::wstring app_data_folder()
{
    wchar_t folder[MAX_PATH] = {};
    if (SHGetSpecialFolderPathW(nullptr, folder, CSIDL_APPDATA, TRUE))
        return folder;
    return L"c:\\";
}

// N is deduced from the array, so the limit follows the field's own size. Text that is too long is
// cut: a 260-character field takes at most 259 characters.
template <size_t N> void copy_text(wchar_t (&field)[N], const std::wstring &text)
{
    std::wcsncpy(field, text.c_str(), N - 1);
    // wcsncpy writes no terminator when the text fills the whole count, so the last element is set
    // by hand.
    field[N - 1] = 0;
}

} // namespace

// The file counts as in use only with loading switched on and a path already chosen. The read and
// write methods return early otherwise, leaving the fields in memory as they were.
bool CQuillonCtrl::ini_in_use() const
{
    return m_bLoadIni && m_szIniPath[0] != 0;
}

// The result ends in a backslash in every case. The flag tells the caller whether Documents was
// found or the drive root stands in for it.
std::wstring CQuillonCtrl::default_folder(bool &documents_found)
{
    wchar_t documents[MAX_PATH] = {};
    documents_found = SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL | CSIDL_FLAG_CREATE, nullptr, 0, documents));
    if (!documents_found)
        return L"c:\\";
    std::wstring folder = std::wstring(documents) + L"\\";
    if (m_bAddMacFolder) {
        const std::wstring sub = folder + m_strIniName;
        const int made = SHCreateDirectoryExW(nullptr, sub.c_str(), nullptr);
        // A subfolder left from an earlier run is as good as a new one. On other errors the plain
        // Documents folder is kept.
        if (made == ERROR_SUCCESS || made == ERROR_ALREADY_EXISTS || made == ERROR_FILE_EXISTS)
            folder = sub + L"\\";
    }
    return folder;
}

void CQuillonCtrl::set_in_memory_defaults(const std::wstring &folder, bool documents_found)
{
    copy_text(m_paths.video_path, folder);
    copy_text(m_paths.image_path, folder);
    // These two fields change only when Documents was not found; otherwise they keep their current
    // values.
    if (!documents_found) {
        m_paths.sb_enable = 0;
        m_paths.sb_time = 1000;
    }
    viewer::reset_channel_choices(m_cam);
}

// Returns a Win32 error only when the settings file has to be created and can't be. Having no
// usable file name is not an error: defaults in memory serve instead.
DWORD CQuillonCtrl::load_settings()
{
    bool documents_found = false;
    const std::wstring folder = default_folder(documents_found);
    if (!m_bLoadIni) {
        set_in_memory_defaults(folder, documents_found);
        return ERROR_SUCCESS;
    }
    // A path that is already set wins, whether it came from setINIFileName or an earlier load. The
    // server name is used only while the path is empty.
    if (m_szIniPath[0] == 0) {
        const auto name = viewer::server_ini_name(m_strServer);
        const auto path = name ? viewer::ini_path(app_data_folder(), *name) : std::nullopt;
        if (!path) {
            log_line(L"no settings file for the server \"" + m_strServer + L"\": defaults in memory");
            set_in_memory_defaults(folder, documents_found);
            return ERROR_SUCCESS;
        }
        copy_text(m_szIniPath, *path);
    }
    // Defaults are written only if the file can't be found, so existing settings survive a load.
    if (GetFileAttributesW(m_szIniPath) == INVALID_FILE_ATTRIBUTES) {
        const DWORD error = write_defaults(folder);
        if (error != ERROR_SUCCESS)
            return error;
    }
    // Freshly written defaults are read back too, so memory is filled from the file in both cases.
    read_paths();
    read_cam();
    return ERROR_SUCCESS;
}

DWORD CQuillonCtrl::write_defaults(const std::wstring &folder)
{
    // CREATE_ALWAYS would empty an existing file, hence the check in load_settings beforehand.
    HANDLE file = CreateFileW(m_szIniPath, GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        // Fetched before logging, since later system calls may overwrite the thread's last error.
        const DWORD error = GetLastError();
        log_line(settings_file_failure());
        // A zero here would look like success to load_settings, so it is replaced by a real error
        // code.
        return error != ERROR_SUCCESS ? error : ERROR_WRITE_FAULT;
    }
    // The handle was opened without sharing, so it must be closed before the profile calls below
    // can open the file.
    CloseHandle(file);
    for (const auto &entry : viewer::default_entries(folder))
        WritePrivateProfileStringW(entry.section.c_str(), entry.key.c_str(), entry.value.c_str(), m_szIniPath);
    return ERROR_SUCCESS;
}

std::wstring CQuillonCtrl::settings_file_failure() const
{
    return std::wstring(L"cannot create the settings file ") + m_szIniPath;
}

void CQuillonCtrl::fail_settings_load(ole::DispatchArgs &a, DWORD error)
{
    // The Win32 code is wrapped as an HRESULT, so access denied, 5, reaches the caller as
    // 0x80070005.
    a.fail(HRESULT_FROM_WIN32(error), settings_file_failure());
}

void CQuillonCtrl::read_paths()
{
    if (!ini_in_use())
        return;
    for (const auto &key : viewer::kPathTextKeys)
        GetPrivateProfileStringW(key.section, key.key, L"", key.field(m_paths), static_cast<DWORD>(key.capacity),
                                 m_szIniPath);
    for (const auto &key : viewer::kPathNumberKeys) {
        // Numbers are fetched as text and then parsed; a missing key yields the table's
        // read_default text.
        wchar_t text[260] = {};
        GetPrivateProfileStringW(viewer::kPathSection, key.key, key.read_default, text, 260, m_szIniPath);
        m_paths.*key.field = viewer::read_number(text);
    }
}

void CQuillonCtrl::write_paths()
{
    if (!ini_in_use())
        return;
    for (const auto &key : viewer::kPathTextKeys)
        WritePrivateProfileStringW(key.section, key.key, key.field(m_paths), m_szIniPath);
    for (const auto &key : viewer::kPathNumberKeys)
        WritePrivateProfileStringW(viewer::kPathSection, key.key, std::to_wstring(m_paths.*key.field).c_str(),
                                   m_szIniPath);
}

void CQuillonCtrl::read_cam()
{
    if (!ini_in_use())
        return;
    // The channel selects the section, so m_cam.channel must be set before this call.
    const std::wstring section = viewer::cam_section(m_cam.channel);
    for (const auto &key : viewer::kCamKeys) {
        wchar_t text[260] = {};
        GetPrivateProfileStringW(section.c_str(), key.key, key.read_default, text, 260, m_szIniPath);
        m_cam.*key.field = viewer::read_number(text);
    }
}

void CQuillonCtrl::write_cam()
{
    if (!ini_in_use())
        return;
    const std::wstring section = viewer::cam_section(m_cam.channel);
    for (const auto &key : viewer::kCamKeys)
        WritePrivateProfileStringW(section.c_str(), key.key, std::to_wstring(m_cam.*key.field).c_str(), m_szIniPath);
}

void CQuillonCtrl::setINIFileName(ole::DispatchArgs &a)
{
    const std::wstring given = a.text(0);
    const auto name = viewer::page_ini_name(given);
    const auto path = name ? viewer::ini_path(app_data_folder(), *name) : std::nullopt;
    if (!path) {
        log_line(L"settings file name refused: \"" + given + L"\"");
        return;
    }
    // Stored before load_settings, because default_folder uses this name for the subfolder.
    m_strIniName = *name;
    copy_text(m_szIniPath, *path);
    if (const DWORD error = load_settings(); error != ERROR_SUCCESS)
        fail_settings_load(a, error);
}

void CQuillonCtrl::addMACFolderInPath(ole::DispatchArgs &a)
{
    // Only the flag changes here; folders are worked out again at the next load_settings.
    m_bAddMacFolder = a.number(0) != 0;
    a.return_flag(true);
}

void CQuillonCtrl::resetConfig(ole::DispatchArgs &a)
{
    if (ini_in_use()) {
        DeleteFileW(m_szIniPath);
        // With the file gone, each number field takes its read_default and the text fields become
        // empty.
        read_paths();
    }
    a.return_flag(true);
}
