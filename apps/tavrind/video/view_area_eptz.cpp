#include "view_area_eptz.h"

#include "videod_encoder.h"

#include <algorithm>
#include <cstdint>

namespace {

constexpr int kAlign = 16;        // an edge move ends on whole 16-pixel units
constexpr int kTargetSizeMin = 16; // the smallest target window

// One dimension of the crop window: position and size along it, and the frame's extent.
struct Axis {
    int32_t &position;
    int32_t &size;
    int frame;
};

// The window as a step finds it, taken into the frame: it comes from the configuration
// or a set_stream, and a size or position far outside would overflow the steps' sums.
Axis inside_frame(int32_t &position, int32_t &size, int frame)
{
    size = std::clamp(size, 0, frame);
    position = std::clamp(position, 0, frame - size);
    return Axis{position, size, frame};
}

Axis horizontal(ViewArea *area) { return inside_frame(area->crop_x, area->crop_width, kEptzFrameWidth); }
Axis vertical(ViewArea *area) { return inside_frame(area->crop_y, area->crop_height, kEptzFrameHeight); }

// Speeds are written by the command language at any time: read once per step. A
// negative speed would move the window backwards past the edges: it counts as 0. A
// speed beyond the frame's extent moves no further than the extent does (to the edge),
// so it is taken as the extent and every sum below stays small.
int speed_of(const std::atomic<int32_t> &speed, int frame) { return std::clamp(speed.load(), 0, frame); }
int pan_speed_of(const ViewArea *area) { return speed_of(area->pan_speed, kEptzFrameWidth); }
int tilt_speed_of(const ViewArea *area) { return speed_of(area->tilt_speed, kEptzFrameHeight); }

void keep_inside(Axis a) { a.position = std::clamp(a.position, 0, std::max(0, a.frame - a.size)); }

void move_back(Axis a, int speed)
{
    a.position = std::max(0, a.position - speed);
    keep_inside(a);
}

// Forwards by the speed, or up to the far edge in whole 16-pixel units.
void move_forward(Axis a, int speed)
{
    if (a.position + speed + a.size <= a.frame)
        a.position += speed;
    else
        a.position += (a.frame - a.position - a.size) / kAlign * kAlign;
    keep_inside(a);
}

// Towards `target` by at most `speed`, never past it.
void approach(Axis a, int target, int speed)
{
    if (a.position < target)
        a.position = std::min(target, a.position + speed);
    else
        a.position = std::max(target, a.position - speed);
    keep_inside(a);
}

void zoom_in(Axis a, int target, int step)
{
    const int shrunk = a.size - step;
    if (target > shrunk) { // the last step lands on the target, the far edge stays
        a.position += a.size - target;
        a.size = target;
    } else { // the centre stays
        a.position += step / 2;
        a.size = shrunk;
    }
    keep_inside(a);
}

void zoom_out(Axis a, int target, int step)
{
    const int grown = a.size + step;
    if (target < grown) { // the last step lands on the target, the far edge stays
        a.position += a.size - target;
        a.size = target;
        keep_inside(a);
        return;
    }
    int position = a.position - step / 2; // around the centre
    if (position < 0)
        position = a.position; // at the near edge: grow towards the far one
    else if (position + grown > a.frame)
        position = a.position - step; // at the far edge: grow towards the near one
    if (position < 0 || position + grown > a.frame)
        position = a.frame - grown; // near both edges: grow where it fits (grown <= target <= frame)
    a.position = position;
    a.size = grown;
    keep_inside(a);
}

// The target window, taken into the frame: a target outside it would walk the window off
// the frame or never be reached.
struct Target {
    int x, y, width, height;
};

Target target_of(const ViewArea *area)
{
    Target t;
    t.width = std::clamp(area->target_width, kTargetSizeMin, kEptzFrameWidth);
    t.height = std::clamp(area->target_height, kTargetSizeMin, kEptzFrameHeight);
    t.x = std::clamp(area->target_x, 0, kEptzFrameWidth - t.width);
    t.y = std::clamp(area->target_y, 0, kEptzFrameHeight - t.height);
    return t;
}

// The zoom speed of this step: below 1 it counts as 1 (it divides).
int zoom_speed_of(const ViewArea *area) { return std::max(1, area->zoom_speed.load()); }

// A fifth of the profile's picture size over the zoom speed, and never less than 16
// pixels, so that every zoom step changes the window.
int zoom_step(uint32_t picture_size, int speed)
{
    return std::max(kEptzZoomStepMin, static_cast<int>(picture_size / 5) / speed);
}

using Move = void (*)(ViewArea *);
struct EptzMoves {
    int command;
    Move first, second;
};

constexpr EptzMoves kMoves[] = {
    {.command = kEptzLeft, .first = ViewArea_Eptz_Left, .second = nullptr},
    {.command = kEptzRight, .first = ViewArea_Eptz_Right, .second = nullptr},
    {.command = kEptzUp, .first = ViewArea_Eptz_Up, .second = nullptr},
    {.command = kEptzDown, .first = ViewArea_Eptz_Down, .second = nullptr},
    {.command = kEptzUpLeft, .first = ViewArea_Eptz_Up, .second = ViewArea_Eptz_Left},
    {.command = kEptzUpRight, .first = ViewArea_Eptz_Up, .second = ViewArea_Eptz_Right},
    {.command = kEptzDownLeft, .first = ViewArea_Eptz_Down, .second = ViewArea_Eptz_Left},
    {.command = kEptzDownRight, .first = ViewArea_Eptz_Down, .second = ViewArea_Eptz_Right},
    {.command = kEptzStop, .first = ViewArea_Eptz_Stop, .second = nullptr},
};

} // namespace

void ViewArea_Eptz_Left(ViewArea *area)
{
    move_back(horizontal(area), pan_speed_of(area));
    area->moving = 1;
}

void ViewArea_Eptz_Right(ViewArea *area)
{
    move_forward(horizontal(area), pan_speed_of(area));
    area->moving = 1;
}

void ViewArea_Eptz_Up(ViewArea *area)
{
    move_back(vertical(area), tilt_speed_of(area));
    area->moving = 1;
}

void ViewArea_Eptz_Down(ViewArea *area)
{
    move_forward(vertical(area), tilt_speed_of(area));
    area->moving = 1;
}

void ViewArea_Eptz_Stop(ViewArea *area) { area->moving = 0; }

void ViewArea_Eptz_ZoomIn(ViewArea *area, const EncoderProfile *profile)
{
    const Target t = target_of(area);
    const int speed = zoom_speed_of(area);
    zoom_in(horizontal(area), t.width, zoom_step(profile->context.width, speed));
    zoom_in(vertical(area), t.height, zoom_step(profile->context.height, speed));
}

void ViewArea_Eptz_ZoomOut(ViewArea *area, const EncoderProfile *profile)
{
    const Target t = target_of(area);
    const int speed = zoom_speed_of(area);
    zoom_out(horizontal(area), t.width, zoom_step(profile->context.width, speed));
    zoom_out(vertical(area), t.height, zoom_step(profile->context.height, speed));
}

void ViewArea_Eptz_GoTarget(ViewArea *area, const EncoderProfile *profile)
{
    const Target t = target_of(area);
    if (t.width != area->crop_width || t.height != area->crop_height) {
        if (t.width > area->crop_width || t.height > area->crop_height)
            ViewArea_Eptz_ZoomOut(area, profile);
        else
            ViewArea_Eptz_ZoomIn(area, profile);
        area->moving = 1;
        return;
    }
    if (area->crop_x == t.x && area->crop_y == t.y) {
        int expected = kEptzGoTarget; // a command stored meanwhile stays
        area->pending_eptz.compare_exchange_strong(expected, kEptzStop);
        area->moving = 0;
        return;
    }
    approach(horizontal(area), t.x, pan_speed_of(area));
    approach(vertical(area), t.y, tilt_speed_of(area));
    area->moving = 1;
}

void ViewArea_Eptz_Step(ViewArea *area, const EncoderProfile *profile)
{
    const int command = area->pending_eptz.load();
    if (command == kEptzGoTarget) {
        ViewArea_Eptz_GoTarget(area, profile);
        return;
    }
    for (const EptzMoves &moves : kMoves)
        if (moves.command == command) {
            moves.first(area);
            if (moves.second != nullptr)
                moves.second(area);
            return;
        }
}
