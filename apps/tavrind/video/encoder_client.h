// An encoder client: one stream connection of a profile, from joining it with its first
// reply to its removal. Everything but encoder_client_free runs with the profile's view
// area's and its own mutex held (the encoder thread's pass, or the request that joins).
#pragma once

#include <cstddef>
#include <cstdint>
#include <ctime>

struct EncoderProfile;
struct InitOpt;

struct ClientInfo {
    char socket_name[64]; // the request's socket tag
    int32_t command_fd;   // the connection
    int32_t output_fd;    // frames go here; 0 when closed
    int32_t bStart;       // frames are sent
    int32_t bSingle;      // one snapshot, then close
    int32_t snap;
    int32_t wait_for_key; // skip frames until the next key frame
    int32_t bSilent;      // no first reply
    // Rest of a frame the socket did not take at once: it goes out before anything else,
    // so the reader never finds a header inside a payload.
    uint8_t *rest;
    uint32_t rest_size, rest_offset;
    time_t rest_since;
    ClientInfo *next;
};

// One frame as it goes out: its header and payload in one buffer.
struct ClientFrame {
    const uint8_t *bytes;
    std::size_t size;
};

// Joins the request's client to the profile: its first reply (the codec configuration,
// unless silent), then the client list. A request naming a socket gets its reply and is
// closed and freed at once.
void encoder_client_join(EncoderProfile *profile, ClientInfo *client, const InitOpt &opt);
void encoder_client_free(ClientInfo *client);
// Reads the control words waiting on the clients' connections (START, STOP, QUIT,
// IFRAME, CODEC, live setting tags).
void encoder_clients_read_controls(EncoderProfile *profile);
// Sends what the clients' sockets take of the frames left half sent, without waiting.
// true when a client was closed for it.
bool encoder_clients_flush_rests(EncoderProfile *profile);
// Hands one frame to a client: a started live client gets `live` whole (or its rest is
// owed and goes out first later), a single-snapshot client `snapshot` (null: none ready
// in this pass). true when the client was closed.
bool encoder_client_deliver(EncoderProfile *profile, ClientInfo *client, const ClientFrame &live,
                            const ClientFrame *snapshot, bool key);
// Closes a client's output (it stops being started); the client is removed later.
void encoder_client_close(EncoderProfile *profile, ClientInfo *client);
void encoder_clients_close_all(EncoderProfile *profile);
// Removes clients whose output is closed, or all of them when `all`.
void encoder_clients_remove(EncoderProfile *profile, bool all);
