/*
 * Prefixes camera paths with CAMERA_ROOT, which is read anew on each call, so a change applies to
 * the next path.
 */
#include "camera_root.h"

#include <cstdlib>

std::string camera_root()
{
    const char *root = std::getenv("CAMERA_ROOT");
    if (root == nullptr)
        return {};
    std::string result(root);
    // A root of "/" becomes empty here, so paths then stay as they stand.
    while (!result.empty() && result.back() == '/')
        result.pop_back();
    return result;
}

std::string camera_path(std::string_view path)
{
    std::string result = camera_root();
    if (!result.empty() && !path.empty() && path.front() != '/')
        result += '/';
    result += path;
    return result;
}

std::string camera_socket_path(std::string_view path)
{
    std::string result = camera_path(path);
    if (result.size() > kUnixSocketPathMax)
        return {};
    return result;
}
