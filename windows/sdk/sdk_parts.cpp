// The parts of every handle the library builds: the windows' live view, the stream
// receiver and frame queue, the system clock.
#include "live/stream_adapters.h"
#include "live_windows.h"
#include "sdk_exports.h"

HandleParts sdk_handle_parts()
{
    return HandleParts{
        .makeLive = [](CallbackTable &callbacks, LiveEnv env) -> std::unique_ptr<LiveView> {
            return std::make_unique<CProcLive>(callbacks, std::move(env));
        },
        .makeReceiver = make_stream_receiver,
        .makeQueue = [] { return std::make_unique<BufferQueueSink>(); },
        .env = LiveEnv::System(),
    };
}
