// Small rules of the live view: the rotation of VexaSDK_SetRotateAngle and the
// placeholder a window shows for a link state.
#pragma once

// Degrees to quarter turns 0..3 (a negative angle is first brought into 0..359);
// -1 for an angle that is not a multiple of 90.
int rotation_quarter_turns(int degrees);

// The connection as the live worker shows it.
enum LinkState : int { kLinkNone = 0, kLinkConnecting = 1, kLinkFailed = 2, kLinkStreaming = 3 };

enum class Placeholder {
    Nothing,         // the picture stays
    NoVideo,         // "No Video"
    Blank,           // client mode 1 in place of "No Video": black only
    Connecting,      // "Connecting"
    ConnectedFail,   // release the renderer first, then "Connected Fail"
    RendererRepaint, // the renderer draws its last picture again
};

// What a displayed window shows for `link`: at the idle step, or on a repaint (a window
// whose renderer is `ready` then shows its last picture).
Placeholder choose_placeholder(int link, bool repaint, bool ready, int clientMode);
