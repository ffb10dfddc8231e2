/*
 * Plays PCM through waveOut using a pool of buffers shared with the device. PlayAudio splits a
 * frame, Queue takes a free buffer for each piece and writes it, and the Done callback gives the
 * buffer back to the pool. Until Init has succeeded, playing, setting the volume and Exit do
 * nothing. Exit stops new frames, lets queued sound drain for a limited time and closes the
 * device. SoundHolder owns one output and replaces it on each Open.
 */
#include "audio/wave_out.h"

#include "sdk_log.h"

#include <cstring>
#include <new>

CWaveOut::CWaveOut() = default;

CWaveOut::~CWaveOut() { Exit(); }

int CWaveOut::Init(SDK_AudioInfo)
{
    Exit();
    // Exit leaves this flag at 1, and PlayAudio would drop every frame after a reopen if it stayed
    // set.
    exiting_.store(0);
    WAVEOUTCAPSA caps{};
    if (waveOutGetDevCapsA(WAVE_MAPPER, &caps, sizeof caps) == MMSYSERR_NOERROR)
        sdk_log(2,
                "CWaveOut::Init: Drivername: %s, Driver Version: %d.%d, Manufacturer identifier: 0x%x, Product "
                "identifier: 0x%x",
                caps.szPname, caps.vDriverVersion >> 8, caps.vDriverVersion & 0xFF, caps.wMid, caps.wPid);
    WAVEFORMATEX format{};
    format.wFormatTag = WAVE_FORMAT_PCM;
    format.nChannels = 2;
    format.nSamplesPerSec = 8000;
    format.wBitsPerSample = 16;
    // 2 channels of 2 bytes make 4 bytes a sample frame, and 8000 of those make 32000 bytes a
    // second.
    format.nBlockAlign = 4;
    format.nAvgBytesPerSec = 32000;
    HWAVEOUT device = nullptr;
    // The callback is static, so it gets the object through the instance value; the object must
    // outlive the open device.
    MMRESULT result = waveOutOpen(&device, WAVE_MAPPER, &format, reinterpret_cast<DWORD_PTR>(&CWaveOut::Done),
                                  reinterpret_cast<DWORD_PTR>(this), CALLBACK_FUNCTION);
    if (result != MMSYSERR_NOERROR) {
        sdk_log(2, "CWaveOut::Init: waveOutOpen Error: %d", static_cast<int>(result));
        return 0;
    }
    buffers_.reset(new (std::nothrow) Buffer[WaveBufferPool::kBuffers]);
    if (!buffers_) {
        sdk_log(2, "CWaveOut::Init: Error");
        // device_ is not set yet, so Exit would not close this handle.
        waveOutClose(device);
        return 0;
    }
    for (int i = 0; i < WaveBufferPool::kBuffers; ++i) {
        std::memset(&buffers_[i].header, 0, sizeof(WAVEHDR));
        buffers_[i].index = i;
        buffers_[i].prepared = 0;
    }
    pool_.Reset();
    device_ = device;
    waveOutReset(device_);
    return 1;
}

void CALLBACK CWaveOut::Done(HWAVEOUT, UINT message, DWORD_PTR instance, DWORD_PTR param1, DWORD_PTR)
{
    // Opening and closing the device also call back, without a buffer header.
    if (message != WOM_DONE)
        return;
    auto *self = reinterpret_cast<CWaveOut *>(instance);
    auto *header = reinterpret_cast<WAVEHDR *>(param1);
    auto *buffer = reinterpret_cast<Buffer *>(header); // the header opens its buffer
    // Set before the index is returned, since Queue may take the buffer at once. Unpreparing is
    // left to Queue and Exit because waveOut functions must not be called from this callback.
    buffer->prepared = 1;
    self->pool_.Return(buffer->index);
}

void CWaveOut::PlayAudio(const SDK_FrameInfo *frame)
{
    if (device_ == nullptr || mute_.load() != 0 || exiting_.load() != 0 || frame == nullptr || frame->pBuf == nullptr ||
        frame->lLen <= 0)
        return;
    // A frame longer than one buffer goes out over several; what finds no free buffer is dropped.
    std::size_t offset = 0;
    for (std::size_t bytes : WaveBufferPool::Chunks(static_cast<std::size_t>(frame->lLen))) {
        // Drops the rest of the frame, not just this piece.
        if (pool_.FreeCount() == 0)
            return;
        Queue(frame->pBuf + offset, bytes);
        offset += bytes;
    }
}

void CWaveOut::Queue(const std::uint8_t *data, std::size_t bytes)
{
    int index = pool_.Take();
    if (index < 0)
        return;
    Buffer &buffer = buffers_[index];
    // A buffer that has been played is still prepared and must be unprepared before its header is
    // cleared.
    if (buffer.prepared) {
        waveOutUnprepareHeader(device_, &buffer.header, sizeof(WAVEHDR));
        buffer.prepared = 0;
    }
    std::memset(&buffer.header, 0, sizeof(WAVEHDR));
    buffer.header.lpData = reinterpret_cast<LPSTR>(buffer.samples);
    // Prepared at full size; the length is lowered to the real byte count just before the write.
    buffer.header.dwBufferLength = WaveBufferPool::kBufferBytes;
    if (waveOutPrepareHeader(device_, &buffer.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
        sdk_log(2, "CWaveOut::PlayAudio: waveOutPrepareHeader Error!");
        pool_.Return(index); // not with the device: free again
        return;
    }
    std::memcpy(buffer.samples, data, bytes);
    buffer.header.dwBufferLength = static_cast<DWORD>(bytes);
    if (waveOutWrite(device_, &buffer.header, sizeof(WAVEHDR)) != MMSYSERR_NOERROR) {
        sdk_log(2, "CWaveOut::PlayAudio: waveOutWrite Error!");
        // A refused write brings no WOM_DONE, so the buffer is released here.
        waveOutUnprepareHeader(device_, &buffer.header, sizeof(WAVEHDR));
        pool_.Return(index);
    }
}

void CWaveOut::Exit()
{
    if (device_ == nullptr)
        return;
    exiting_.store(1);
    // Polls every 100 ms, at most 30 times. Ten full buffers last 3.125 s, so some may still be
    // queued; waveOutReset then makes the device hand them back.
    for (DWORD waited = 0; !pool_.AllFree() && waited < kExitWaitMs; waited += 100)
        Sleep(100);
    if (waveOutReset(device_) != MMSYSERR_NOERROR)
        sdk_log(2, "CWaveOut::Exit: waveOutReset Error!");
    // Headers must be unprepared before the device is closed.
    for (int i = 0; i < WaveBufferPool::kBuffers; ++i)
        if (buffers_[i].prepared) {
            waveOutUnprepareHeader(device_, &buffers_[i].header, sizeof(WAVEHDR));
            buffers_[i].prepared = 0;
        }
    if (waveOutClose(device_) != MMSYSERR_NOERROR)
        sdk_log(2, "CWaveOut::Exit: waveOutClose Error!");
    device_ = nullptr;
}

void CWaveOut::SetVolume(int volume)
{
    if (device_ == nullptr)
        return;
    volume_ = wave_volume_word(volume);
    waveOutSetVolume(device_, volume_);
}

int SoundHolder::Open(SDK_AudioInfo info)
{
    Release();
    sound_ = std::make_unique<CWaveOut>();
    // When Init fails the object stays in the slot and ignores frames. The volume member is not
    // applied here.
    return sound_->Init(info);
}

void SoundHolder::Release()
{
    if (!sound_)
        return;
    sound_->Exit();
    sound_.reset();
}
