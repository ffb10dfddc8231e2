// Bytes of one motion-socket client, cut into chunks by the input itself: every command
// the reader completes is parsed, an update is applied to a window of a 960 x 576
// detection picture and the window is evaluated against a map of moving blocks, as the
// motion thread does.
#include "motion_command.h"
#include "motion_window.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace {

constexpr int kWindows = 4;

void run(MotionChannel &channel, const MotionCommand &command)
{
    MotionUpdate update;
    int32_t index = 0, window = 0;
    motion_parse_trigger(command, &index, &window);
    if (command.kind != MotionCommandKind::Update || !motion_parse_update(command, &update))
        return;
    if (update.channel != 0 || update.window < 0 || update.window >= kWindows)
        return;
    Motion_Update_Window(channel, update.window, update);
    static const std::vector<uint8_t> moving(64 * 36, 200);
    MotionWindow &w = channel.windows[static_cast<std::size_t>(update.window)];
    motion_window_apply(w, Motion_Evaluate_Window(w, MotionSadMap{moving.data(), 60, 36, 64}), 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    // The first byte sets the chunk size, so commands split across reads are covered.
    const std::size_t chunk = data[0] % 64 + 1;
    std::span<const uint8_t> bytes(data + 1, size - 1);
    MotionChannel channel = motion_channel(960, 576, kWindows);
    MotionCommandReader reader;
    std::vector<MotionCommand> done;
    while (!bytes.empty()) {
        const std::size_t n = bytes.size() < chunk ? bytes.size() : chunk;
        reader.take(bytes.first(n), done);
        bytes = bytes.subspan(n);
        for (const MotionCommand &command : done)
            run(channel, command);
        done.clear();
    }
    return 0;
}
