// The parts of every handle the library builds: the windows' live view, the stream
// receiver and frame queue, the system clock, and the recording, talk-back and event
// workers. The microphone is the system's recording device; VEXASDK_MIC_SOURCE=sine
// gives a 440 Hz tone instead (tests and machines without a microphone).
#include "live_windows.h"
#include "sdk_exports.h"
#include "sdk_workers.h"
#include "stream_adapters.h"

#include <cstdlib>
#include <cstring>

HandleParts sdk_handle_parts()
{
    return HandleParts{
        .makeLive = [](CallbackTable &callbacks, LiveEnv env) -> std::unique_ptr<LiveView> {
            return std::make_unique<CProcLive>(callbacks, std::move(env));
        },
        .makeReceiver = make_stream_receiver,
        .makeQueue = [] { return std::make_unique<BufferQueueSink>(); },
        .env = LiveEnv::System(),
        .makeWorkers = [](CallbackTable &callbacks) -> std::unique_ptr<HandleWorkers> {
            const char *source = std::getenv("VEXASDK_MIC_SOURCE");
            bool sine = source != nullptr && std::strcmp(source, "sine") == 0;
            return std::make_unique<SdkWorkers>(
                callbacks, SdkWorkers::Options{
                               .host = nullptr,
                               .makeCapture = sine ? CaptureFactory([] { return std::make_unique<SineCapture>(); })
                                                   : CaptureFactory(make_wave_in_capture),
                           });
        },
    };
}
