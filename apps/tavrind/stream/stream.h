// The stream server thread "stream" of tavrind and its entry points for the main thread.
#pragma once

#include <atomic>
#include <pthread.h>

// The stream server's state block. The main thread zero-fills one, sets its three socket
// paths and hands its address to Stream_Thread, which copies it.
struct StreamInfo {
    const char *update_socket_path; // -u, or null
    const char *video_socket_path;  // -s
    const char *audio_socket_path;  // -a, or null
};

// 1 once the stream thread has read its configuration; the main thread waits for it.
extern std::atomic<int> g_streamInitDone;
// The thread that the stream thread signals with SIGCONT when it is ready.
extern pthread_t g_mainThread;

// Thread body of "stream"; argument: the StreamInfo block filled by main.
void *Stream_Thread(void *info);
// Re-reads the stream configuration (main thread, on SIGTTOU).
void Stream_Reload();
// Sends the stream events again (main thread, on SIGABRT).
void Stream_Resend_Events();
