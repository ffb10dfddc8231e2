// The scene file of the virtual sensor: a test hook that sets how much light the scene
// has, stops the pattern, or adds a rectangle of changing squares. The file is read again
// whenever its modification time or size changes.
#include "picture_stages.h"

#include <charconv>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>

namespace mpp::internal {
namespace {

// Turns the scene file's text into a Scene and caches the result. parse_scene cuts the text into
// lines and takes words off each with next_word; lines it does not know or that are malformed are
// skipped. SceneFile::scene checks the file's state on every call and parses again only after a
// change, under its own mutex. current_scene feeds it one path, taken from the environment.
std::string_view next_word(std::string_view &line)
{
    const size_t start = line.find_first_not_of(" \t\r");
    if (start == std::string_view::npos) {
        line = {};
        return {};
    }
    line.remove_prefix(start);
    const size_t end = std::min(line.find_first_of(" \t\r"), line.size());
    std::string_view word = line.substr(0, end);
    line.remove_prefix(end);
    return word;
}

// The whole word must be a decimal integer: "12x", an empty word and a value too large for long
// long all fail.
bool number(std::string_view word, long long &out)
{
    const auto [end, error] = std::from_chars(word.data(), word.data() + word.size(), out);
    return error == std::errc() && end == word.data() + word.size();
}

} // namespace

Scene parse_scene(std::string_view text)
{
    Scene scene;
    while (!text.empty()) {
        const size_t eol = std::min(text.find('\n'), text.size());
        std::string_view line = text.substr(0, eol);
        // The last line may lack a newline, so the step past it is limited to what is left.
        text.remove_prefix(std::min(eol + 1, text.size()));
        const std::string_view key = next_word(line);
        long long v[4];
        if (key == "exposure") {
            if (number(next_word(line), v[0]) && v[0] >= 1 && v[0] <= 0xFFFFFFFFLL && next_word(line).empty())
                scene.exposure = static_cast<uint32_t>(v[0]);
        } else if (key == "still") {
            if (next_word(line).empty()) scene.still = true;
        } else if (key == "noise") {
            bool ok = true;
            // After the first bad number the rest of v stays unset; the test below checks ok
            // before it reads v.
            for (long long &n : v) ok = ok && number(next_word(line), n) && n >= 0 && n <= 10000;
            // The third number must exceed the first and the fourth the second: "10 10 10 50" is
            // rejected as it has no width.
            if (ok && next_word(line).empty() && v[0] < v[2] && v[1] < v[3])
                scene.noise = SceneNoise{int(v[0]), int(v[1]), int(v[2]), int(v[3])};
        }
    }
    return scene;
}

Scene SceneFile::scene()
{
    if (path_.empty()) return {};
    std::lock_guard lock(mutex_);
    struct stat st{};
    if (stat(path_.c_str(), &st) != 0) {
        // Forgetting the old state forces a read when the file comes back, even with the same size
        // and time.
        known_ = false;
        scene_ = Scene{};
        return scene_;
    }
    if (!known_ || st.st_size != size_ || st.st_mtim.tv_sec != mtime_.tv_sec || st.st_mtim.tv_nsec != mtime_.tv_nsec) {
        std::ifstream in(path_);
        std::ostringstream text;
        text << in.rdbuf();
        scene_ = parse_scene(text.str());
        known_ = true;
        size_ = st.st_size;
        mtime_ = st.st_mtim;
    }
    return scene_;
}

Scene current_scene()
{
    // Read once per process; later changes of the variable have no effect.
    static const char *path = std::getenv("MPP_SENSOR_SCENE");
    static SceneFile file(path ? path : "");
    return file.scene();
}

} // namespace mpp::internal
