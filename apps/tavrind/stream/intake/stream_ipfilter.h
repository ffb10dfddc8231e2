// The IP filter of the stream server over "/var/www/ipfilter.range", read afresh for each
// accepted connection.
#pragma once

#include <cstdint>
#include <netinet/in.h>
#include <string_view>

enum StreamIpFilterResult {
    kIpFilterAllowMissing = 0, // an allow list does not list the peer, or no list is named
    kIpFilterDenied = 1,       // a deny list lists the peer
    kIpFilterAllowed = 2,      // an allow list lists the peer
    kIpFilterPass = 3,         // no file, filter off, or a deny list that does not list the peer
};

// The verdict of the filter text for the peer address (host byte order).
int stream_ip_filter_text(std::string_view text, uint32_t peer);
// The verdict of "/var/www/ipfilter.range" for the peer; 3 when there is no file.
int Stream_IP_Filter(const sockaddr_in *peer);
// Results 2 and 3 admit the peer.
inline bool stream_ip_filter_admits(int result) { return result == kIpFilterAllowed || result == kIpFilterPass; }
