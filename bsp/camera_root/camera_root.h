// Maps the camera's fixed paths ("/tmp/video.sck", "/etc/device.conf", "/dev/ssp", ...)
// under the directory named by CAMERA_ROOT, so that tests and several cameras can
// run side by side on one machine. With CAMERA_ROOT unset or empty the path is
// returned as it stands, which is what the camera itself uses.
//
// Kernel files ("/proc/<pid>/comm") are not camera paths and must not go through here.
#pragma once

#include <string>
#include <string_view>

// Longest path that fits the path field of a Unix-domain socket address
// (108 bytes including the terminating NUL).
inline constexpr std::size_t kUnixSocketPathMax = 107;

// The current root: the value of CAMERA_ROOT without a trailing '/', or "".
std::string camera_root();

// The fixed path `path` (absolute) placed under the camera root.
std::string camera_path(std::string_view path);

// As camera_path(), for a Unix-domain socket; returns "" when the resulting
// path is longer than kUnixSocketPathMax bytes (never cut short silently).
std::string camera_socket_path(std::string_view path);
