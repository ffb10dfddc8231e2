// The part of the picture a zooming renderer shows stretched over its window, with the
// arithmetic of the zoom operations. The Direct3D renderer moves a window that zooms
// out past an edge back inside; the DirectDraw renderer cuts it at the edge instead.
#pragma once

enum class ZoomEdge { MoveBack, Cut };

class ZoomWindow {
public:
    static constexpr int kMinLevel = 100;
    static constexpr int kMaxLevel = 1000;

    explicit ZoomWindow(ZoomEdge edge) : edge_(edge) {}

    // The renderer's Init: the whole picture of width × height, then the zoom and move
    // that arrived while there was no picture size.
    void Reset(int width, int height);

    void Zoom(int level, int absolute);
    // Absolute: (x, y) is the new origin in picture pixels. Relative: a displacement in
    // window pixels of a client area clientWidth × clientHeight (0: nothing moves).
    void Move(int x, int y, int absolute, int clientWidth, int clientHeight);
    void Status(int *percent, int *x, int *y) const;
    // A dragged selection in fractions of the picture, corners in either order; widened
    // or heightened to the picture's aspect around its centre.
    void Drag(double left, double top, double right, double bottom);
    void Original();
    void GetPos(double *left, double *top, double *right, double *bottom) const;
    // A square share of the picture from (left, top); refused when it leaves the picture.
    void SetRegion(float size, float left, float top);
    void GetRegion(float *size, float *left, float *top) const;

    int Level() const; // W × 100 / shown width
    int X0() const { return x0_; }
    int Y0() const { return y0_; }
    int X1() const { return x1_; }
    int Y1() const { return y1_; }
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    bool Sized() const { return width_ != 0 && height_ != 0; }
    void Set(int x0, int y0, int x1, int y1);

    ZoomEdge edge_;
    int width_ = 0, height_ = 0;
    int x0_ = 0, y0_ = 0, x1_ = 0, y1_ = 0;
    int pendingLevel_ = 0, pendingX_ = 0, pendingY_ = 0;
    bool pending_ = false;
};
