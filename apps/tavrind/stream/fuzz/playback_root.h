// What the playback readers' fuzz targets share: a camera root of their own with a
// recordings folder, into which each input is written as the file a playback names.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace fuzz {

// Writes `size` bytes as the recording "/mnt/<name>" and returns that camera path.
inline std::string playback_file(const char *name, const std::uint8_t *data, std::size_t size)
{
    static const std::string root = [] {
        char dir[] = "/tmp/stream-fuzz-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        setenv("CAMERA_ROOT", dir, 1);
        mkdir((std::string(dir) + "/mnt").c_str(), 0755);
        return std::string(dir);
    }();
    std::string path = std::string("/mnt/") + name;
    FILE *file = std::fopen((root + path).c_str(), "wb");
    if (file == nullptr)
        std::abort();
    if (size > 0)
        std::fwrite(data, 1, size, file);
    std::fclose(file);
    return path;
}

} // namespace fuzz
