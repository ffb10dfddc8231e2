// The stream server's status writer: one thread of its own that writes the connection-count
// file and runs the ONVIF service script, so that the threads asking for it (profile
// threads holding their profile mutex, a configuration read) never wait for a file, a
// lock file of another process or a child process.
#pragma once

#include <chrono>

// Asks for the counts file to be rewritten with the client counts as they are when the
// writer gets to it. Never waits. Requests that arrive while one is pending are written
// together once; none is lost (a counts file locked by another process is retried).
void stream_status_request_counts();

// Asks for one run of "/etc/init.d/onvif.sh media". Never waits; runs happen one after
// another in the order asked, each waited for by the writer.
void stream_status_request_notify();

// Waits until everything asked before has been done; false when the time-out passed first.
bool stream_status_flush(std::chrono::milliseconds timeout = std::chrono::seconds(10));
