#include "stream_request.h"

#include "text_scan.h"

#include <algorithm>
#include <cstring>

void stream_parse_authorization(std::string_view value, int32_t *scheme, char *credential, std::size_t size)
{
    skip_blanks(&value);
    std::size_t end = value.find_first_of(" \t");
    std::string_view name = value.substr(0, end);
    if (name == "Basic")
        *scheme = RTSP_AUTH_BASIC;
    else if (name == "Digest")
        *scheme = RTSP_AUTH_DIGEST;
    else
        *scheme = RTSP_AUTH_NONE;
    value.remove_prefix(std::min(value.size(), end));
    skip_blanks(&value);
    std::size_t kept = std::min(value.size(), size - 1);
    std::memcpy(credential, value.data(), kept);
    credential[kept] = '\0';
}

bool stream_auth_admits(StreamInfo *info, const StreamProfile *profile, const char *credential)
{
    if (profile == nullptr || !profile->authentication)
        return true;
    int found = 0;
    if (credential != nullptr && credential[0] != '\0' && profile->checkAuth != nullptr)
        profile->checkAuth(info, credential, &found);
    return found != 0;
}
