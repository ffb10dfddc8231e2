#include "live_env.h"

#include "system.h"

#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

LiveEnv LiveEnv::System()
{
    LiveEnv env;
    env.now = [] { return vexa::tick_count_ms(); };
    env.sleep = [](std::uint32_t milliseconds) { vexa::sleep_ms(milliseconds); };
    env.random = [] {
        // Seeded with the time before each draw, as the back-off rule asks; the thread id
        // added by the caller keeps handles started in the same second apart.
        std::srand(static_cast<unsigned>(std::time(nullptr)));
        return std::rand();
    };
    env.thread_id = [] {
        return static_cast<std::uint32_t>(std::hash<std::thread::id>{}(std::this_thread::get_id()));
    };
    return env;
}
