// How the threads of a live profile share the cores.
//
// The profile thread answers its viewers' requests (RTSP, interleaved RTCP, keep-alives)
// and hands each frame on; the send workers push the frames out, for many viewers, in
// bursts of a few milliseconds per frame. With the scheduler's normal fairness a request
// that wakes the profile thread while the workers and the encoder hold every core waits
// for the next scheduler tick or longer (4 ms and more on a 250 Hz kernel). So the profile
// thread takes the lowest real-time priority, which runs it as soon as it wakes, and the
// workers say they are bulk work. At real time the profile thread runs short steps (a
// request; a frame handed to the workers, or sent to the few viewers of a profile without
// workers) before it waits again. It takes real time only where the process has two
// cores or more: on one core there are no workers, it sends every frame to every viewer
// itself, and at real time that would leave no time to the rest of the camera.
//
// A client's lock, which the profile thread and the send workers share, lends a waiting
// thread's priority to the thread that holds it (Stream_Client_New), so that the profile
// thread never waits behind a worker that the scheduler has set aside.
//
// Without the privilege for real time (an unprivileged test run) the profile thread stays
// as it was, and the workers are still bulk work; everything works, only answers can wait
// behind the fan-out.
#pragma once

// Called by a live profile thread at its start, given the cores the process may use.
// true when the thread now runs at real-time priority; threads it starts then start at
// normal priority.
bool fanout_profile_thread_first(int cores);
// Called by a send worker at its start: bulk work, which does not preempt a running
// thread when it wakes (a frame handed over does not push the profile thread aside).
void fanout_send_worker_bulk();
