// A listening Unix socket that keeps every text it is sent, one per connection, with its
// arrival time: the reply sockets that korrel and plimond write to (for example
// "/tmp/iaction.sck"), for tests and benchmarks.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

class TextListener {
public:
    using Clock = std::chrono::system_clock;
    struct Text {
        Clock::time_point at;
        std::string text; // up to its first NUL
    };

    explicit TextListener(const std::string &path);
    ~TextListener();
    TextListener(const TextListener &) = delete;
    TextListener &operator=(const TextListener &) = delete;

    std::vector<Text> texts() const;
    // Every text so far, each followed by a line break.
    std::string joined() const;

private:
    void loop();

    std::string path_;
    int fd_ = -1;
    std::atomic<bool> stop_{false};
    std::thread thread_;
    mutable std::mutex mutex_;
    std::vector<Text> texts_;
};

} // namespace testing_support
