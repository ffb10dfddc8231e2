/*
 * Turns an angle into quarter turns and picks the placeholder for a link state; both results
 * depend on the arguments alone.
 */
#include "view_rules.h"

int rotation_quarter_turns(int degrees)
{
    // Wider than int because the lowest int needs 2147483880 added, which an int cannot hold.
    long long angle = degrees;
    // Without this, -90 would give -1, the mark for a bad angle; adding 360 makes it 270, so 3.
    if (angle < 0)
        angle += 360LL * ((-1 - angle) / 360 + 1);
    if (angle % 90 != 0)
        return -1;
    return static_cast<int>((angle % 360) / 90);
}

Placeholder choose_placeholder(int link, bool repaint, bool ready, int clientMode)
{
    switch (link) {
    case kLinkNone:
        return clientMode == 1 ? Placeholder::Blank : Placeholder::NoVideo;
    case kLinkConnecting:
        return Placeholder::Connecting;
    case kLinkFailed:
        return Placeholder::ConnectedFail;
    case kLinkStreaming:
        if (!repaint)
            return Placeholder::Nothing;
        return ready ? Placeholder::RendererRepaint : Placeholder::Connecting;
    default:
        return Placeholder::Nothing;
    }
}
