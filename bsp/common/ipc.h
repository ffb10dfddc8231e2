// Stand-in for the camera's framed IPC: one Unix stream connection per handle, each
// message a frame of a 12-byte header (little-endian magic 0x1ABCDEF1, a zero word, the
// payload length) followed by the payload. Callers pass camera paths through
// camera_socket_path() first.
#pragma once

#include <cstddef>

extern "C" {

struct IpcHandle;

// A listening server at `path` (a stale file there is removed); 0 on failure.
IpcHandle *IPC_Create_Server(const char *path);
// Waits for the next connection on a server handle; 0 when the server is gone.
// `flags` is kept for the callers' form and must be 0.
IpcHandle *IPC_Server_Accept(IpcHandle *server, int flags);
// The descriptor to wait on for a handle; -1 for a null handle.
int IPC_Select_Object(IpcHandle *handle);
// Receives one frame whose payload is exactly `length` bytes into buffer. Returns
// `length` when the whole frame arrived; 0 when the peer closed before it; -1 on a
// read error, a bad header or a payload of another length.
int IPC_FullRecv(IpcHandle *handle, void *buffer, int length, int flags);

// A client connected to the server at `path`; 0 on failure.
IpcHandle *IPC_Create_Client(const char *path);
// Sends `length` bytes as one frame; the payload length, or -1.
int IPC_Send(IpcHandle *handle, const void *data, int length);
// Closes the handle's connection (or listening socket) and frees it; null is ignored.
void IPC_Destroy(IpcHandle *handle);

} // extern "C"
