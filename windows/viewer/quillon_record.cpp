// Recording and snapshots into the user's folders, the folder and free-space checks, and the
// record-watch loop that stops a recording when the disk fills or the folder goes away.
#include <winsock2.h>

#include "quillon_ctrl.h"

#include "viewer_files.h"
#include "viewer_settings.h"
#include "viewer_text.h"

#include <shlobj.h>

#include <algorithm>
#include <cwchar>

namespace {

// Takes a recording from the script call to its end. startRecord tests the folder and the free
// space, sets up the SDK and signals m_hRecordEvent; watch_recording then repeats those tests
// until the event is reset or the control closes. The two sides share the watched folder, guarded
// by m_watchLock, and the tick of the last folder check. The remaining members keep the folders
// and file name choices in m_paths and save them with write_paths.
void store_text(wchar_t *field, std::size_t capacity, const std::wstring &text)
{
    // One place is kept for the terminator, so a capacity of 260 stores at most 259 characters and
    // cuts the rest silently. Capacity must be at least 1, or the unsigned subtraction wraps.
    const std::size_t length = std::min(text.size(), capacity - 1);
    wmemcpy(field, text.data(), length);
    field[length] = 0;
}

#ifdef VIEWER_TEST_FREE_SPACE
// The test build takes the free space from the user's registry when a test put it there.
std::optional<unsigned long long> test_free_mib()
{
    DWORD value = 0, size = sizeof value;
    if (RegGetValueW(HKEY_CURRENT_USER, L"Software\\VexaViewer\\Test", L"FreeMiB", RRF_RT_REG_DWORD, nullptr, &value,
                     &size) != ERROR_SUCCESS)
        return std::nullopt;
    return value;
}
#endif

std::optional<std::uint64_t> free_bytes(const std::wstring &folder)
{
#ifdef VIEWER_TEST_FREE_SPACE
    // The shift turns MiB into bytes: 50 becomes 52,428,800.
    if (const auto mib = test_free_mib())
        return static_cast<std::uint64_t>(*mib) << 20;
#endif
    ULARGE_INTEGER available{};
    // The first result is what this user may still write, quotas included. A failed query yields
    // no value, which keeps it distinct from a full disk.
    if (!GetDiskFreeSpaceExW(folder.c_str(), &available, nullptr, nullptr))
        return std::nullopt;
    return available.QuadPart;
}

viewer::FolderSystem windows_folders()
{
    return {
        .kind = [](const std::wstring &path) {
            // Any failure counts as Missing, including a path that may not be read.
            const DWORD attributes = GetFileAttributesW(path.c_str());
            if (attributes == INVALID_FILE_ATTRIBUTES)
                return viewer::FolderSystem::Kind::Missing;
            return (attributes & FILE_ATTRIBUTE_DIRECTORY) ? viewer::FolderSystem::Kind::Folder
                                                           : viewer::FolderSystem::Kind::File;
        },
        .create = [](const std::wstring &path) {
            if (CreateDirectoryW(path.c_str(), nullptr))
                return viewer::FolderSystem::Made::Created;
            // Windows reports the same error when a file has that name, so Exists does not prove
            // there is a folder.
            return GetLastError() == ERROR_ALREADY_EXISTS ? viewer::FolderSystem::Made::Exists
                                                          : viewer::FolderSystem::Made::Failed;
        },
    };
}

viewer::LocalTime local_time()
{
    SYSTEMTIME now;
    GetLocalTime(&now);
    return {now.wYear, now.wMonth, now.wDay, now.wHour, now.wMinute, now.wSecond, now.wMilliseconds};
}

} // namespace

bool CQuillonCtrl::folder_usable(const std::wstring &folder)
{
    // Proves the folder can be written by making a subfolder in it. The folder must end in a
    // backslash: "D:\Rec\" probes "D:\Rec\Temp\", while "D:\Rec" would probe "D:\RecTemp\".
    // Missing parents are created too, so this is not a read-only test. The removal below only
    // succeeds on an empty directory, so a Temp holding files survives.
    const int made = SHCreateDirectoryExW(nullptr, (folder + L"Temp\\").c_str(), nullptr);
    RemoveDirectoryW((folder + L"Temp").c_str());
    if (made != ERROR_SUCCESS && made != ERROR_FILE_EXISTS && made != ERROR_ALREADY_EXISTS)
        return false;
    if (GetFileAttributesW(folder.c_str()) == INVALID_FILE_ATTRIBUTES)
        return false;
    const UINT drive = GetDriveTypeW(folder.c_str());
    return drive != DRIVE_UNKNOWN && drive != DRIVE_CDROM;
}

void CQuillonCtrl::create_folder_tree(const std::wstring &path)
{
    viewer::create_folder_tree(path, windows_folders());
}

bool CQuillonCtrl::free_space_above(const std::wstring &folder, unsigned long long threshold_mib)
{
    return viewer::enough_free_space(free_bytes(folder), threshold_mib);
}

// Returns a copy made under the lock, so the watch can go on using it while a script call replaces
// the folder.
std::wstring CQuillonCtrl::watched_folder()
{
    AcquireSRWLockShared(&m_watchLock);
    std::wstring folder = m_strWatchedFolder;
    ReleaseSRWLockShared(&m_watchLock);
    return folder;
}

void CQuillonCtrl::set_watched_folder(const std::wstring &folder)
{
    AcquireSRWLockExclusive(&m_watchLock);
    m_strWatchedFolder = folder;
    ReleaseSRWLockExclusive(&m_watchLock);
}

void CQuillonCtrl::startRecord(ole::DispatchArgs &a)
{
    read_cam();
    read_paths();
    m_bRecordAudio = m_cam.audio_rec;
    const std::wstring folder = m_paths.video_path;
    // Must come before the test below, which then judges a folder that had its chance to be
    // created. Notification 1 carries the reason for a refusal: 3 for the folder, 2 for the space.
    create_folder_tree(folder);
    if (!folder_usable(folder)) {
        post_notify(1, 3);
        a.return_number(0);
        return;
    }
    if (!free_space_above(folder, viewer::kRecordStartFreeMiB)) {
        post_notify(1, 2);
        a.return_number(0);
        return;
    }
    if (sdk_alive()) {
        const viewer::AlwaysOnSchedule schedule;
        // The converted string is a temporary that dies at the end of the statement, so the
        // pointer is good only during the call.
        VexaSDK_SetRecordPath(m_hSdk, ansi(folder).ansi.c_str());
        VexaSDK_CreateRecordDirEx(m_hSdk, 0, m_paths.record_suffix_type == 1 ? 1 : 0,
                                  ansi(m_paths.record_prefix).ansi.c_str());
        VexaSDK_SetRecordSchedule(m_hSdk, schedule.rows, viewer::AlwaysOnSchedule::kSlotMinutes);
        VexaSDK_SetRecordAudio(m_hSdk, m_bRecordAudio);
        VexaSDK_StartRecord(m_hSdk);
    }
    // The folder and the tick are set before the event, because the watch may wake at once and
    // must find this recording's values.
    set_watched_folder(folder);
    m_dwLastFolderCheck = GetTickCount();
    if (m_hRecordEvent)
        SetEvent(m_hRecordEvent);
    a.return_number(1);
}

void CQuillonCtrl::stopRecord(ole::DispatchArgs &a)
{
    if (sdk_alive())
        VexaSDK_StopRecord(m_hSdk);
    if (m_hRecordEvent)
        ResetEvent(m_hRecordEvent);
    a.return_number(1);
}

// The watch's stop: the SDK stops writing, the page hears why.
void CQuillonCtrl::stop_from_watch(int code)
{
    if (m_bHandleAlive)
        VexaSDK_StopRecord(m_hSdk);
    // Without the reset the loop would find the event still set and stop and notify again on its
    // next pass. The notification is posted because this runs in the watch, not on the container's
    // thread.
    ResetEvent(m_hRecordEvent);
    post_notify(1, code);
}

void CQuillonCtrl::watch_recording()
{
    if (m_hRecordEvent == nullptr) { // nothing can be watched: only wait to be closed
        WaitForSingleObject(m_hQuitEvent, INFINITE);
        return;
    }
    // When both are signalled the wait reports the lowest index, so closing wins over recording.
    // The record event must be manual-reset: an auto-reset one would be used up by this wait and
    // the later test would never find it set.
    const HANDLE both[2] = {m_hQuitEvent, m_hRecordEvent};
    for (;;) {
        const DWORD woke = WaitForMultipleObjects(2, both, FALSE, 500);
        if (woke == WAIT_OBJECT_0)
            return;
        if (woke != WAIT_OBJECT_0 + 1)
            continue;
        // While recording, the wait above returns immediately, so this one sets the pace of about
        // two passes a second. Waiting on the quit event instead of sleeping lets a close end it
        // at once.
        if (WaitForSingleObject(m_hQuitEvent, 500) != WAIT_TIMEOUT)
            return;
        if (WaitForSingleObject(m_hRecordEvent, 0) != WAIT_OBJECT_0)
            continue; // stopped while this wait ran
        const std::wstring folder = watched_folder();
        // Space is tested on each pass, but the folder only when due, since that test creates and
        // removes a directory.
        if (!free_space_above(folder, viewer::kRecordKeepFreeMiB)) {
            stop_from_watch(2);
        } else if (viewer::folder_check_due(GetTickCount(), m_dwLastFolderCheck)) {
            if (folder_usable(folder))
                m_dwLastFolderCheck = GetTickCount();
            else
                stop_from_watch(3);
        }
    }
}

void CQuillonCtrl::saveSnapshot(ole::DispatchArgs &a)
{
    const std::wstring folder = m_paths.image_path;
    create_folder_tree(folder);
    const std::wstring name =
        viewer::snapshot_name(folder, m_paths.snapshot_prefix, m_paths.snapshot_suffix_type, local_time());
    // The ANSI form is measured as well as the wide one, because a character can take more than
    // one byte in it.
    const std::string name_ansi = ansi(name).ansi;
    // A name the SDK cannot take is refused here rather than passed on empty.
    if (name.size() >= viewer::kSnapshotNameLimit || name_ansi.size() >= viewer::kSnapshotNameLimit || !sdk_alive()) {
        a.return_flag(false);
        return;
    }
    a.return_flag(VexaSDK_Snapshot(m_hSdk, name_ansi.c_str(), 0) == 0);
}

void CQuillonCtrl::setFilePath(ole::DispatchArgs &a)
{
    const long type = a.number(0);
    const std::wstring text = a.text(1);
    if (!viewer::storable_text(text)) {
        a.return_flag(false);
        return;
    }
    // Other types store nothing, yet still reach write_paths and answer true.
    if (type == 1 || type == 2) {
        const std::wstring folder = viewer::with_trailing_backslash(text);
        if (folder.size() > viewer::kFolderPathLimit || !folder_usable(folder)) {
            a.return_flag(false);
            return;
        }
        wchar_t *field = type == 1 ? m_paths.video_path : m_paths.image_path;
        // Clears a probe directory left in the old folder, so it has to run before the field is
        // overwritten.
        RemoveDirectoryW((std::wstring(field) + L"Temp").c_str());
        store_text(field, 260, folder);
        if (type == 1)
            set_watched_folder(folder);
    }
    write_paths();
    a.return_flag(true);
}

void CQuillonCtrl::getFilePath(ole::DispatchArgs &a)
{
    a.return_text(a.number(0) == 1 ? m_paths.video_path : m_paths.image_path);
}

void CQuillonCtrl::selectPath(ole::DispatchArgs &a)
{
    BROWSEINFOW info{};
    info.hwndOwner = window();
    info.lpszTitle = L"Select folder";
    std::wstring chosen;
    // Cancelling gives a null list, and a virtual folder has no path; both answer an empty text.
    // The caller owns the list and must free it. The choice is only returned, so the page has to
    // pass it to setFilePath to keep it.
    if (PIDLIST_ABSOLUTE list = SHBrowseForFolderW(&info)) {
        wchar_t path[MAX_PATH] = {};
        if (SHGetPathFromIDListW(list, path))
            chosen = viewer::with_trailing_backslash(path);
        CoTaskMemFree(list);
    }
    a.return_text(chosen);
}

namespace {

// The naming choices of recordings (0 prefix, 1 suffix type) or of snapshots.
struct NameParameters {
    // These point into m_paths, so the helpers below change the live settings directly. The prefix
    // must have room for 256 characters, the capacity set_name_parameter assumes.
    wchar_t *prefix;
    int *suffix_type;
};

bool set_name_parameter(const NameParameters &names, long type, const std::wstring &text)
{
    if (!viewer::storable_text(text))
        return false;
    // A type other than 0 or 1 changes nothing but still returns true; only text that can't be
    // stored is refused.
    if (type == 0)
        store_text(names.prefix, 256, text);
    else if (type == 1)
        *names.suffix_type = viewer::read_number(text);
    return true;
}

std::wstring name_parameter(const NameParameters &names, long type)
{
    if (type == 0)
        return names.prefix;
    if (type == 1)
        return std::to_wstring(*names.suffix_type);
    return L"";
}

} // namespace

void CQuillonCtrl::setRecFileNameParm(ole::DispatchArgs &a)
{
    const bool stored =
        set_name_parameter({m_paths.record_prefix, &m_paths.record_suffix_type}, a.number(0), a.text(1));
    // The file is rewritten only after the text was accepted, so a refused call leaves both memory
    // and file as they were.
    if (stored)
        write_paths();
    a.return_flag(stored);
}

void CQuillonCtrl::getRecFileNameParm(ole::DispatchArgs &a)
{
    a.return_text(name_parameter({m_paths.record_prefix, &m_paths.record_suffix_type}, a.number(0)));
}

void CQuillonCtrl::setSnapshotFileName(ole::DispatchArgs &a)
{
    const bool stored =
        set_name_parameter({m_paths.snapshot_prefix, &m_paths.snapshot_suffix_type}, a.number(0), a.text(1));
    if (stored)
        write_paths();
    a.return_flag(stored);
}

void CQuillonCtrl::getSnapshotFileName(ole::DispatchArgs &a)
{
    a.return_text(name_parameter({m_paths.snapshot_prefix, &m_paths.snapshot_suffix_type}, a.number(0)));
}
