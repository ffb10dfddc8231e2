// The snapshot connection of the "sxc" source: once the video channel delivers frames, a
// profile that keeps a JPEG ring asks the video daemon for single pictures, one
// connection per picture, and reads each as its bytes arrive.
#pragma once

#include "media_source.h"

struct SvcSource;

// Makes sure a snapshot connection is open (at most one attempt per second) and adds it
// to the poll set.
void svc_snapshot_poll(SvcSource *s, PollSet &set, int &highest);
// One step of the picture's read when its connection is ready; true when it is complete.
bool svc_snapshot_step(SvcSource *s);
// The complete picture as a packet (its buffer stays the snapshot's until closed).
void svc_snapshot_packet(const SvcSource *s, MediaPacket *packet);
// Closes the connection and gives the picture's buffer back.
void svc_snapshot_close(SvcSource *s);
