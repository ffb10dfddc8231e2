// The parts of every handle the library builds.
#include "live/frame_fifo.h"
#include "sdk_exports.h"

namespace {

// Draws nothing until the windows' live view is built.
class HeadlessLiveView : public LiveView {
public:
    HeadlessLiveView(CallbackTable &callbacks, LiveEnv env) : LiveView(callbacks, std::move(env)) { Loop().Start(); }
    ~HeadlessLiveView() override { Loop().Join(); }
    void VideoStep(const SDK_FrameInfo &) override {}
    void AudioStep(const SDK_FrameInfo &) override {}
    void IdleStep() override {}
    void ReleaseSound() override {}
};

} // namespace

HandleParts sdk_handle_parts()
{
    return HandleParts{
        .makeLive = [](CallbackTable &callbacks, LiveEnv env) -> std::unique_ptr<LiveView> {
            return std::make_unique<HeadlessLiveView>(callbacks, std::move(env));
        },
        .makeReceiver = [](const SDK_NetworkInfo &) -> std::unique_ptr<LiveReceiver> { return nullptr; },
        .makeQueue = [] { return std::make_unique<FrameFifo>(); },
        .env = LiveEnv::System(),
    };
}
