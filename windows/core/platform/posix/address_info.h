// getaddrinfo and the IPv4 address record, for the platform's shared sources.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
