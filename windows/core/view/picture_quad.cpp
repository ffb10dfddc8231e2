/*
 * Computes the four vertices that draw a zoomed and rotated picture. The zoom window is first
 * mapped back to a rectangle in the unrotated texture, then the client corners are dealt out to
 * its vertices with a cyclic shift. Both steps choose by the same rotation value and must agree; a
 * value outside 1 to 3 is drawn unrotated in both.
 */
#include "picture_quad.h"

std::array<QuadCorner, 4> picture_quad(const ZoomWindow &zoom, int rotation, int cw, int ch)
{
    const double W = zoom.Width(), H = zoom.Height();
    const double x0 = zoom.X0(), y0 = zoom.Y0(), x1 = zoom.X1(), y1 = zoom.Y1();
    auto whole = [](double v) { return static_cast<double>(static_cast<int>(v)); };
    double t[4]; // left, top, right, bottom of the texture rectangle, in texels
    switch (rotation) {
    case 1:
        // With a 320 × 240 picture and the window (0, 0)-(160, 120), this gives left 0, top 160 /
        // 320 * 240 = 120, right 160 and bottom 240: the shown top left quarter comes from the
        // texture's bottom left. Swapping axes rescales by W / H, which can leave fractions of a
        // texel, hence the truncation.
        t[0] = whole(y0 / H * W), t[1] = whole((W - x1) / W * H), t[2] = whole(y1 / H * W), t[3] = whole((W - x0) / W * H);
        break;
    case 2:
        t[0] = W - x1, t[1] = H - y1, t[2] = W - x0, t[3] = H - y0;
        break;
    case 3:
        t[0] = whole((H - y1) / H * W), t[1] = whole(x0 / W * H), t[2] = whole((H - y0) / H * W), t[3] = whole(x1 / W * H);
        break;
    default:
        t[0] = x0, t[1] = y0, t[2] = x1, t[3] = y1;
        break;
    }
    std::array<QuadCorner, 4> quad{};
    // Vertices run clockwise from the texture rectangle's top left; the shift below relies on this
    // order.
    const double uv[4][2] = {{t[0], t[1]}, {t[2], t[1]}, {t[2], t[3]}, {t[0], t[3]}};
    for (std::size_t i = 0; i < 4; ++i) {
        quad[i].u = static_cast<float>(uv[i][0] / W);
        quad[i].v = static_cast<float>(uv[i][1] / H);
    }
    const float corners[4][2] = {{0, 0}, {static_cast<float>(cw), 0}, {static_cast<float>(cw), static_cast<float>(ch)},
                                 {0, static_cast<float>(ch)}};
    // Client corner i goes to vertex (i + shift) mod 4.
    const int shift = rotation == 1 ? 3 : rotation == 2 ? 2 : rotation == 3 ? 1 : 0;
    for (int i = 0; i < 4; ++i) {
        QuadCorner &vertex = quad[static_cast<std::size_t>((i + shift) % 4)];
        vertex.x = corners[i][0] - 0.5f;
        vertex.y = corners[i][1] - 0.5f;
    }
    return quad;
}
