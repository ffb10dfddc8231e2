// The handle's recording, talk-back and event workers as the handle sees them. The handle
// switches them on and off and passes on the link state and network record; everything
// else the exports reach through the library's own implementation. The plain base is what
// a handle built without them (tests of the live view) gets: every call does nothing.
#pragma once

#include "live_interfaces.h"

class HandleWorkers {
public:
    virtual ~HandleWorkers() = default;

    // The record frame queue the connection worker fills; null without a recording worker.
    virtual FrameQueueSink *RecordQueue() { return nullptr; }
    // Recording consumer on: the queue goes to the recording worker, which starts.
    virtual void RecordOn() {}
    // Recording consumer off: the queue is emptied and the recording worker stops.
    virtual void RecordOff() {}
    virtual void SetLink(int) {}
    // The live worker's motion analysis saw motion in a region (its event 22).
    virtual void LocalMotion() {}

    // Talk-back and the event listener: start with the record, stop, reconnect with a
    // changed record.
    virtual void StartMic(const SDK_NetworkInfo &) {}
    virtual void StopMic() {}
    virtual void ReconnectMic(const SDK_NetworkInfo &) {}
    virtual void StartEvent(const SDK_NetworkInfo &) {}
    virtual void StopEvent() {}
    virtual void ReconnectEvent(const SDK_NetworkInfo &) {}

    // Asks every worker to end without waiting; the destructor joins them.
    virtual void PreExit() {}
};
