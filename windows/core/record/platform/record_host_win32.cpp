// The recording worker's folders and file lengths through the Windows shell and AVIFile
// services, as the finished-file record reports them.
#include "record_host.h"

#include <windows.h>
#include <shlobj.h>
#include <vfw.h>

int WindowsRecordHost::CreateFolder(const std::string &path)
{
    return SHCreateDirectoryExA(nullptr, path.c_str(), nullptr);
}

int WindowsRecordHost::FileLengthSeconds(const std::string &path)
{
    AVIFileInit();
    PAVIFILE file = nullptr;
    PAVISTREAM stream = nullptr;
    int seconds = 0;
    AVIFILEINFOA info{};
    if (AVIFileOpenA(&file, path.c_str(), OF_READ, nullptr) == 0 && AVIFileInfoA(file, &info, sizeof info) == 0 &&
        AVIFileGetStream(file, &stream, streamtypeVIDEO, 0) == 0 && info.dwScale != 0) {
        // Whole frames a second, rounded; a rate that rounds to 0 gives no length.
        auto perSecond = static_cast<DWORD>(static_cast<double>(info.dwRate) / info.dwScale + 0.5);
        LONG length = AVIStreamLength(stream);
        if (perSecond != 0 && length > 0)
            seconds = static_cast<int>(static_cast<DWORD>(length) / perSecond);
    }
    if (stream != nullptr)
        AVIStreamRelease(stream);
    if (file != nullptr)
        AVIFileRelease(file);
    AVIFileExit();
    return seconds;
}
