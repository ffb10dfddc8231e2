// Sound out: CWaveOut plays the decoded 8 kHz 16-bit stereo PCM on the default output
// through waveOut with ten buffers of 10,000 bytes the device hands back when played;
// SoundHolder is the live worker's slot for it, with the volume to apply.
#pragma once

#include "VexaSDK.h"
#include "wave_buffers.h"

#include <windows.h>

#include <mmsystem.h>

#include <atomic>
#include <cstdint>
#include <memory>

class CISound {
public:
    virtual ~CISound() = default;
    virtual int Init(SDK_AudioInfo info) = 0; // 1 when the device is open
    virtual void Exit() = 0;
    virtual void PlayAudio(const SDK_FrameInfo *frame) = 0;
    virtual void Stop() = 0;
    virtual void SetVolume(int volume) = 0; // 0..100
    virtual void SetMute(int mute) = 0;
};

class CWaveOut : public CISound {
public:
    static constexpr DWORD kExitWaitMs = 3000;

    CWaveOut();
    ~CWaveOut() override;
    CWaveOut(const CWaveOut &) = delete;
    CWaveOut &operator=(const CWaveOut &) = delete;

    int Init(SDK_AudioInfo info) override; // the output format is fixed whatever `info` says
    void Exit() override;                  // waits at most kExitWaitMs for the buffers to come back
    void PlayAudio(const SDK_FrameInfo *frame) override;
    void Stop() override {}
    void SetVolume(int volume) override;
    void SetMute(int mute) override { mute_.store(mute); }

    std::uint32_t VolumeWord() const { return volume_; }
    std::size_t FreeBuffers() { return pool_.FreeCount(); }

private:
    struct Buffer {
        WAVEHDR header;
        int index;
        int prepared; // the device returned it while still prepared
        unsigned char samples[WaveBufferPool::kBufferBytes];
    };

    static void CALLBACK Done(HWAVEOUT device, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR param2);
    void Queue(const std::uint8_t *data, std::size_t bytes);

    HWAVEOUT device_ = nullptr;
    std::unique_ptr<Buffer[]> buffers_;
    WaveBufferPool pool_;
    std::uint32_t volume_ = 0xFFFF;
    std::atomic<int> mute_{0};
    std::atomic<int> exiting_{0};
};

class SoundHolder {
public:
    ~SoundHolder() { Release(); }
    // A new output for a new audio format: the old one is closed first.
    int Open(SDK_AudioInfo info);
    void Release();
    CISound *Sound() { return sound_.get(); }

    int volume = 100;

private:
    std::unique_ptr<CISound> sound_;
};
