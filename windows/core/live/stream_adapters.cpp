/*
 * Forwards interface calls to the SDK's own receiver and queue. Without a receiver the calls fall
 * back to fixed results, such as 0 from Connect and -1 from GetFrame. Popped frames share one
 * buffer that the sink owns.
 */
#include "stream_adapters.h"

#include "stream_receiver.h"

#include <cstring>

namespace {

class StreamReceiver : public LiveReceiver {
public:
    explicit StreamReceiver(const SDK_NetworkInfo &record) : record_(record)
    {
        receiver_ = CStreamReceiver::Create(&record_);
    }
    int Connect() override { return receiver_ ? receiver_->Connect() : 0; }
    void Close() override
    {
        if (receiver_)
            receiver_->Close();
    }
    int GetFrame(SDK_FrameInfo *out) override { return receiver_ ? receiver_->GetFrame(out) : -1; }
    int IsMediaInfoReady() override { return receiver_ ? receiver_->IsMediaInfoReady() : 0; }
    int GetConfigText(char *text, std::size_t size) override
    {
        // The receiver's call takes no size, so a buffer under 1024 bytes is refused here.
        if (!receiver_ || size < 1024)
            return 0;
        return receiver_->GetConfigText(text);
    }
    void GetCodecs(int *video, int *audio) override
    {
        *video = SDK_CODEC_NO_VIDEO;
        *audio = SDK_CODEC_NO_AUDIO;
        if (receiver_)
            receiver_->GetCodecs(video, audio);
    }
    void Interrupt() override
    {
        if (receiver_)
            receiver_->Interrupt();
    }

private:
    // Declared before receiver_, so it is destroyed after the receiver that points to it.
    SDK_NetworkInfo record_;
    std::unique_ptr<CStreamReceiver> receiver_;
};

} // namespace

std::unique_ptr<LiveReceiver> make_stream_receiver(const SDK_NetworkInfo &record)
{
    return std::make_unique<StreamReceiver>(record);
}

BufferQueueSink::BufferQueueSink()
{
    queue_.depth = 2;
    queue_.rebuild = 1;
}

BufferQueueSink::~BufferQueueSink() { CBufferQueue::FreeDestBuffer(&taken_); }

bool BufferQueueSink::Pop(SDK_FrameInfo &out, std::vector<std::uint8_t> &)
{
    if (queue_.CheckDestBuffer(&taken_) == 0)
        return false;
    // Copies the struct, not the frame data: `out` refers to taken_'s buffer, which the next Pop
    // reuses and the destructor frees.
    out = taken_;
    return true;
}

void BufferQueueSink::Clear()
{
    // Set again after each Clear, so the queue ends up waiting for a key frame whatever Clear does
    // to the flag.
    queue_.needKeyFrame = 1;
    queue_.Clear(true);
    queue_.needKeyFrame = 1;
    queue_.Clear(false);
    queue_.needKeyFrame = 1;
}
