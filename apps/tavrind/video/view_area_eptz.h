// Electronic pan, tilt and zoom: the steps that move and resize a view area's crop
// window inside the 1920 x 1080 frame. The command language stores the pending command,
// the speeds and the target; each encoder thread of the view area applies one step per
// encoded frame, holding the view area's mutex.
#pragma once

struct ViewArea;
struct EncoderProfile;

inline constexpr int kEptzFrameWidth = 1920;  // the bounds of every step, whatever the capture size
inline constexpr int kEptzFrameHeight = 1080;
inline constexpr int kEptzZoomStepMin = 16;   // a zoom step never stalls

// Command numbers of the ePTZ tag that move the window (9 and 14 are queries).
enum EptzCommand {
    kEptzLeft = 1,
    kEptzRight = 2,
    kEptzUp = 3,
    kEptzDown = 4,
    kEptzUpLeft = 5,
    kEptzUpRight = 6,
    kEptzDownLeft = 7,
    kEptzDownRight = 8,
    kEptzGoTarget = 11,
    kEptzStop = 12,
};

void ViewArea_Eptz_Left(ViewArea *area);
void ViewArea_Eptz_Right(ViewArea *area);
void ViewArea_Eptz_Up(ViewArea *area);
void ViewArea_Eptz_Down(ViewArea *area);
void ViewArea_Eptz_Stop(ViewArea *area);
// Zooms towards the target size, then moves towards the target position; a reached
// target turns the command into Stop one step later.
void ViewArea_Eptz_GoTarget(ViewArea *area, const EncoderProfile *profile);
// One zoom step towards the target size, by a fifth of the profile's picture size
// divided by the zoom speed.
void ViewArea_Eptz_ZoomIn(ViewArea *area, const EncoderProfile *profile);
void ViewArea_Eptz_ZoomOut(ViewArea *area, const EncoderProfile *profile);
// Applies one step of the view area's pending command (other numbers do nothing).
void ViewArea_Eptz_Step(ViewArea *area, const EncoderProfile *profile);
