// The stream server's connection log: connection and failure lines go to syslog
// (facility LOG_LOCAL6) as the camera's shared log settings allow, read afresh for each
// line, and to the debug log at level 0. Credentials never reach either log: the value
// of every Authorization header line is masked.
#pragma once

#include <string>
#include <string_view>

enum StreamLogKind { kStreamLogError = 2, kStreamLogWarning = 4, kStreamLogConnection = 6 };

// The text with the value of each "Authorization:" header line (any case), and the user
// information of each URL ("rtsp://user:pass@cam"), replaced by "***".
std::string stream_mask_credentials(std::string_view text);

void stream_connection_log(StreamLogKind kind, const char *file, int line, const char *fmt, ...)
    __attribute__((format(printf, 4, 5)));

struct ClientNode;
// "Client IP : <peer> , Port : <port> connected over RTSP" for a client that joins a profile.
void stream_log_connected(const ClientNode *client);

#define STREAM_CONNLOG(kind, fmt, ...) stream_connection_log(kind, __FILE__, __LINE__, fmt __VA_OPT__(, ) __VA_ARGS__)
