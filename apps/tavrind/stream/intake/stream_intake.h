// Connection intake of the stream server: the server loop accepts connections on the
// RTSP port under the IP filter, collects each client's request without ever blocking
// on one client, recognises its protocol and stream profile, and attaches it to the
// profile. A client lives in the server table until it is attached or closed.
#pragma once

#include "stream_types.h"

#include <cstddef>

// What the intake does with a table client at a moment.
enum class IntakeVerdict {
    Wait,   // nothing to do yet
    Handle, // a request is complete (or ended by its gap or deadline): run the state machine
    Evict,  // quiet for too long: close it
};

// The verdict for a client given whether its collected request is complete. A request
// is ended by CR LF CR LF, a full buffer, a piece gap or the request deadline; a client
// collecting nothing is evicted after the idle limit.
IntakeVerdict stream_intake_verdict(const ClientNode &client, bool complete, int64_t now_ms,
                                    const StreamIntakeLimits &limits);

// Runs until the stop flag is set or polling fails; 0.
int Stream_Server_Loop(StreamInfo *info);
// Accepted and admitted socket (with its local address in buf), or -1.
int Stream_Accept_Client(StreamServer *server, char *buf, std::size_t size);
int Stream_New_Client(StreamInfo *info, StreamServer *server, int fd, const char *local_address);
// Appends what the client's socket holds to its request. 1 the request is complete,
// 0 more may follow, -1 (state CLIENT_CONNECTION_ERROR) the connection failed or closed.
int Stream_Read_Request(ClientNode *client, int64_t now_ms);
void Stream_Handle_Client(StreamInfo *info, int slot);
int Stream_Parse_Request(StreamInfo *info, ClientNode *client);
// Attaches the client to its profile's running thread, or starts the profile for it.
// 0 attached (the thread owns the record), -1 refused or failed.
// Returned by Stream_Attach_Client when the profile is about to restart with changed
// settings: the client is kept and its request handled again on a later pass, so that it
// is served by the restarted profile instead of being ended with the old one.
inline constexpr int kProfileRestarting = 2;
int Stream_Attach_Client(StreamInfo *info, ClientNode *client);
int Stream_Release_Client(StreamInfo *info, int slot);
int Stream_Close_Client(StreamInfo *info, int slot);
void Stream_Close_All_Clients(StreamInfo *info);
void Stream_Destroy_Clients(StreamInfo *info);
