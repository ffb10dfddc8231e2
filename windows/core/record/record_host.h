// What the recording worker needs from around it: the record frame queue it drains, and
// the clocks, sleep, folders and file lengths of the system. Tests replace both.
#pragma once

#include "VexaSDK.h"

#include <cstdint>
#include <string>
#include <vector>

class RecordFrameQueue {
public:
    virtual ~RecordFrameQueue() = default;

    // Moves the next frame out of the queue: its bytes into `buffer`, `frame.pBuf` pointing
    // there. false when the queue is empty.
    virtual bool TakeFrame(SDK_FrameInfo &frame, std::vector<std::uint8_t> &buffer) = 0;

    struct Format {
        int videoCodec = SDK_CODEC_NO_VIDEO; // the stream's, else the queue's slot codec
        int audioCodec = SDK_CODEC_NO_AUDIO;
        int width = 0; // of the last video frame
        int height = 0;
    };
    virtual Format StreamFormat() = 0;
    // Milliseconds covered by the queued video frames.
    virtual std::uint32_t BufferedSpanMs() = 0;
    // Releases the queue's slot memory.
    virtual void DeleteAllBuffer() = 0;
};

class RecordHost {
public:
    virtual ~RecordHost() = default;

    virtual SDK_SystemTime LocalTime() = 0;
    virtual std::uint32_t TickCount() = 0; // milliseconds, wrapping
    virtual void Sleep(std::uint32_t milliseconds) = 0;
    // Creates the folder with its missing parents: 0, 80 or 183 (already there) on success,
    // another system error code on failure.
    virtual int CreateFolder(const std::string &path) = 0;
    // Length of a finished recording in whole seconds, 0 when it cannot be read.
    virtual int FileLengthSeconds(const std::string &path) = 0;
};

// The system's clocks and sleep; folders by the standard library, lengths from the AVI
// header (the video stream's frame count and rate).
class SystemRecordHost : public RecordHost {
public:
    SDK_SystemTime LocalTime() override;
    std::uint32_t TickCount() override;
    void Sleep(std::uint32_t milliseconds) override;
    int CreateFolder(const std::string &path) override;
    int FileLengthSeconds(const std::string &path) override;
};

#if defined(_WIN32)
// Folders by the shell (SHCreateDirectoryExA), lengths by the AVIFile services.
class WindowsRecordHost : public SystemRecordHost {
public:
    int CreateFolder(const std::string &path) override;
    int FileLengthSeconds(const std::string &path) override;
};
#endif
