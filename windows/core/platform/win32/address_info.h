// getaddrinfo and the IPv4 address record, for the platform's shared sources.
#pragma once

#include <winsock2.h>
#include <ws2tcpip.h>
