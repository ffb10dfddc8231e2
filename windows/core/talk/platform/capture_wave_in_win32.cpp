// Talk-back capture from the system's default recording device through wave input: ten
// 10000-byte buffers are queued on the device; its callback (a system thread) copies each
// filled buffer to the sink, and the worker gives finished buffers back between blocks
// (the device forbids re-queueing from inside its callback).
#include "capture.h"


#include <windows.h>
#include <mmsystem.h>

#include <array>
#include <vector>

namespace {

constexpr int kBuffers = 10;
// Holds 5000 samples of 16-bit mono, so the ten buffers together bridge 50000 samples between two
// calls of Recycle.
constexpr DWORD kBufferBytes = 10000;

// The device keeps raw pointers to this object, its headers and its buffers from Open to Close, so
// the object must stay in place meanwhile. Open, Recycle and Close share device_ and prepared_
// without a lock and so belong on one thread; delivering_ is what the callback checks.
class WaveInCapture : public CaptureSource {
public:
    ~WaveInCapture() override { Close(); }

    bool Open(Sink sink) override
    {
        Close();
        if (waveInGetNumDevs() == 0)
            return false;
        // Stored before the device opens, because the callback calls it from another thread once
        // recording starts.
        sink_ = std::move(sink);
        WAVEFORMATEX format{};
        format.wFormatTag = WAVE_FORMAT_PCM;
        format.nChannels = 1;
        format.nSamplesPerSec = kCaptureRate;
        format.wBitsPerSample = 16;
        format.nBlockAlign = 2;
        format.nAvgBytesPerSec = kCaptureRate * 2;
        if (waveInOpen(&device_, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&WaveInCapture::OnData),
                       reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION) != MMSYSERR_NOERROR) {
            device_ = nullptr;
            return false;
        }
        for (int i = 0; i < kBuffers; ++i) {
            buffers_[i].assign(kBufferBytes, 0);
            WAVEHDR &header = headers_[i];
            header = WAVEHDR{};
            header.lpData = reinterpret_cast<LPSTR>(buffers_[i].data());
            header.dwBufferLength = kBufferBytes;
            header.dwUser = static_cast<DWORD_PTR>(i);
            if (waveInPrepareHeader(device_, &header, sizeof header) != MMSYSERR_NOERROR ||
                waveInAddBuffer(device_, &header, sizeof header) != MMSYSERR_NOERROR) {
                Close();
                return false;
            }
            prepared_ = i + 1;
        }
        // Raised before the start, or the callback could discard the first filled buffer.
        delivering_ = 1;
        if (waveInStart(device_) != MMSYSERR_NOERROR) {
            Close();
            return false;
        }
        return true;
    }

    void Recycle() override
    {
        if (device_ == nullptr || delivering_ == 0)
            return;
        for (int i = 0; i < prepared_; ++i) {
            WAVEHDR &header = headers_[i];
            // The driver sets WHDR_DONE on a buffer it has finished with; those still queued are
            // left alone. Clearing just that bit keeps WHDR_PREPARED, which waveInAddBuffer
            // requires.
            if ((header.dwFlags & WHDR_DONE) != 0) {
                header.dwFlags &= ~static_cast<DWORD>(WHDR_DONE);
                header.dwBytesRecorded = 0;
                waveInAddBuffer(device_, &header, sizeof header);
            }
        }
    }

    void Close() override
    {
        if (device_ == nullptr)
            return;
        // Lowered before the reset, because waveInReset hands back the queued buffers through the
        // callback, and their partial data must not reach the sink during a close.
        InterlockedExchange(&delivering_, 0);
        // The reset has to come first: a header still in the queue cannot be unprepared, and
        // waveInClose refuses while buffers are queued.
        waveInReset(device_);
        for (int i = 0; i < prepared_; ++i)
            waveInUnprepareHeader(device_, &headers_[i], sizeof headers_[i]);
        prepared_ = 0;
        waveInClose(device_);
        device_ = nullptr;
    }

private:
    static void CALLBACK OnData(HWAVEIN, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
    {
        if (message != WIM_DATA)
            return;
        auto *self = reinterpret_cast<WaveInCapture *>(instance);
        auto *header = reinterpret_cast<WAVEHDR *>(param1);
        // The sink must copy the bytes before it returns, as Recycle may then queue the same
        // buffer again.
        if (self->delivering_ != 0 && header->dwBytesRecorded > 0)
            self->sink_(reinterpret_cast<const std::uint8_t *>(header->lpData), header->dwBytesRecorded);
    }

    HWAVEIN device_ = nullptr;
    Sink sink_;
    std::array<WAVEHDR, kBuffers> headers_{};
    std::array<std::vector<std::uint8_t>, kBuffers> buffers_;
    int prepared_ = 0;
    volatile LONG delivering_ = 0;
};

} // namespace

std::unique_ptr<CaptureSource> make_wave_in_capture() { return std::make_unique<WaveInCapture>(); }
