// The control's own window: mouse input (zoom panning, motion and focus rectangles, the
// page's mouse events), the right-click menu, focus assist, full screen on the control's
// monitor, the caption painted while there is no video, and the caption texts.
#include <winsock2.h>

#include "quillon_ctrl.h"

#include "ole/ole_module.h"
#include "resource.h"
#include "viewer_motion.h"

#include <windowsx.h>

#include <cwchar>

namespace {

// The monitor that shows a window, and its whole rectangle.
class CMonitor {
  public:
    // The monitor is looked up once, at construction, so rect() keeps describing the monitor the
    // window was on even after the window has been given another parent.
    explicit CMonitor(HWND window) : monitor_(MonitorFromWindow(window, MONITOR_DEFAULTTONEAREST)) {}
    RECT rect() const
    {
        MONITORINFO info{};
        // GetMonitorInfoW fails unless cbSize is set first; on failure the caller gets a rectangle
        // of zero width and height.
        info.cbSize = sizeof info;
        if (monitor_ == nullptr || !GetMonitorInfoW(monitor_, &info))
            return RECT{};
        return info.rcMonitor;
    }

  private:
    HMONITOR monitor_;
};

// Longest text, in wide characters, passed to the SDK; m_pCaptions keeps the whole text.
constexpr std::size_t kSdkTextLimit = 1023;

} // namespace

// Turns client pixels into fractions of the window's size. The screen rectangle serves for its
// width and height alone, and fx and fy stay untouched when the result is false.
bool CQuillonCtrl::mouse_fractions(int x, int y, double &fx, double &fy)
{
    RECT area{};
    GetWindowRect(window(), &area);
    const auto across = viewer::mouse_fraction(x, area.right - area.left);
    const auto down = viewer::mouse_fraction(y, area.bottom - area.top);
    if (!across || !down)
        return false; // a minimised window has no extent to measure against
    fx = *across;
    fy = *down;
    return true;
}

void CQuillonCtrl::mouse_down(int x, int y)
{
    // With the capture held, moves and the button's release still arrive when the pointer leaves
    // the window; mouse_move pans and mouse_up finishes the focus area only while it is held.
    SetCapture(window());
    m_ptLast = {x, y};
    post_notify(0, 0);
    double fx = 0, fy = 0;
    if (mouse_fractions(x, y, fx, fy)) {
        if (m_mdSetting.enable) {
            double *rect = m_mdSetting.rect[m_mdSetting.current];
            // The rectangle starts as a point, left equal to right and top equal to bottom: a
            // press at fractions 0.5 and 0.25 stores 0.5, 0.25, 0.5, 0.25. mouse_move then shifts
            // the last two.
            rect[0] = rect[2] = fx;
            rect[1] = rect[3] = fy;
            if (sdk_alive())
                VexaSDK_DrawMDSetting(m_hSdk, window(), m_mdSetting);
        }
        if (m_bFocusAssist) {
            m_focusRect = {1, 0, fx, fy, fx, fy};
            if (sdk_alive())
                VexaSDK_SetAlgorithm(m_hSdk, 0, 1, &m_focusRect);
        }
    }
    m_bDragging = 1;
}

void CQuillonCtrl::mouse_move(int x, int y)
{
    if (GetCapture() == window()) {
        // The step is the old position minus the new one, so dragging from x 100 to x 90 gives dx
        // 10. m_ptLast moves on even when no pan is sent, which keeps the next step relative to
        // the last move.
        const int dx = m_ptLast.x - x, dy = m_ptLast.y - y;
        m_ptLast = {x, y};
        if (!m_cam.extended_osd && sdk_alive())
            VexaSDK_DigitalZoomMoveEx(m_hSdk, dx, dy, 0, window());
    }
    double fx = 0, fy = 0;
    if (!m_bDragging || !mouse_fractions(x, y, fx, fy))
        return;
    if (m_mdSetting.enable) {
        double *rect = m_mdSetting.rect[m_mdSetting.current];
        rect[2] = fx; // stored as drawn: left may end up right of right
        rect[3] = fy;
        if (sdk_alive())
            VexaSDK_DrawMDSetting(m_hSdk, window(), m_mdSetting);
    }
    if (m_bFocusAssist) {
        m_focusRect.right = fx;
        m_focusRect.bottom = fy;
        // Mode 1 marks an area still being drawn; mouse_up sends the final one with mode 0.
        m_focusRect.mode = 1;
        if (sdk_alive())
            VexaSDK_SetAlgorithm(m_hSdk, 0, 1, &m_focusRect);
    }
}

void CQuillonCtrl::mouse_up()
{
    if (GetCapture() == window()) {
        ReleaseCapture();
        if (m_bFocusAssist) {
            // The drag may have run up or to the left, so the corners go through order_focus_area
            // before the final area is sent.
            viewer::order_focus_area(m_focusRect);
            m_focusRect.mode = 0;
            if (sdk_alive())
                VexaSDK_SetAlgorithm(m_hSdk, 0, 1, &m_focusRect);
        }
    }
    m_bDragging = 0;
}

bool CQuillonCtrl::toggle_full_screen()
{
    if (m_mdSetting.enable)
        return false; // the motion overlay is edited in place
    // Taken before SetParent, while the window still sits on the monitor it has to fill.
    const CMonitor monitor(window());
    // Changing parent and foreground window can bring WM_KILLFOCUS or a SetObjectRects call in the
    // middle of the switch; this flag makes both handlers leave the window alone until it is done.
    m_bSwitching = 1;
    if (!m_bFullScreen) {
        GetWindowRect(window(), &m_rcOldPos);
        // SetWindowPos places a child relative to its parent, so the saved rectangle is converted
        // from screen coordinates. With the parent's client origin at (200, 150), a window at
        // screen (250, 180) is saved as (50, 30). The 2 converts both corners of the RECT.
        MapWindowPoints(HWND_DESKTOP, GetParent(window()), reinterpret_cast<POINT *>(&m_rcOldPos), 2);
        m_hOldParent = SetParent(window(), GetDesktopWindow());
        const RECT screen = monitor.rect();
        SetWindowPos(window(), HWND_TOP, screen.left, screen.top, screen.right - screen.left,
                     screen.bottom - screen.top, SWP_NOACTIVATE);
        SetForegroundWindow(GetDesktopWindow());
        SetForegroundWindow(window());
        m_bFullScreen = 1;
        if (!m_cam.extended_osd)
            post_notify(5, 0);
    } else {
        leave_full_screen(!m_cam.extended_osd);
    }
    m_bSwitching = 0;
    return true;
}

void CQuillonCtrl::leave_full_screen(bool fire)
{
    // The parent comes back first because m_rcOldPos is measured in its coordinates. m_bFullScreen
    // is cleared after the move, so SetObjectRects stays ignored until the window is back in
    // place.
    SetParent(window(), m_hOldParent);
    SetWindowPos(window(), HWND_TOP, m_rcOldPos.left, m_rcOldPos.top, m_rcOldPos.right - m_rcOldPos.left,
                 m_rcOldPos.bottom - m_rcOldPos.top, SWP_NOACTIVATE);
    m_bFullScreen = 0;
    if (fire)
        post_notify(6, 0);
}

void CQuillonCtrl::setFullScreen(ole::DispatchArgs &a)
{
    a.return_flag(window() != nullptr && toggle_full_screen());
}

void CQuillonCtrl::SwitchFullScreen(ole::DispatchArgs &)
{
    if (window())
        toggle_full_screen();
}

HRESULT CQuillonCtrl::SetObjectRects(LPCRECT position, LPCRECT clip)
{
    if (m_bFullScreen || m_bSwitching)
        return S_OK; // the page's layout must not pull the window off the monitor
    return OleControl::SetObjectRects(position, clip);
}

void CQuillonCtrl::show_context_menu()
{
    HMENU menu = LoadMenuW(ole::module_instance(), MAKEINTRESOURCEW(IDR_MENU_VIEWER));
    if (menu == nullptr)
        return;
    HMENU popup = GetSubMenu(menu, 0);
    const std::wstring version = m_pCaptions[3] + L": " + m_strVersion;
    // Passing the same ID again as the new item's ID keeps the command unchanged while its text is
    // replaced.
    ModifyMenuW(popup, ID_MENU_VERSION, MF_BYCOMMAND | MF_STRING, ID_MENU_VERSION, version.c_str());
    ModifyMenuW(popup, ID_MENU_FOCUS_ASSIST, MF_BYCOMMAND | MF_STRING, ID_MENU_FOCUS_ASSIST, m_pCaptions[4].c_str());
    CheckMenuItem(popup, ID_MENU_FOCUS_ASSIST, MF_BYCOMMAND | (m_bFocusAssist ? MF_CHECKED : MF_UNCHECKED));
    POINT at = m_ptRClick;
    ClientToScreen(window(), &at);
    // The choice arrives later as WM_COMMAND, handled in on_window_message. Destroying the loaded
    // menu also destroys its popup.
    TrackPopupMenu(popup, TPM_RIGHTBUTTON, at.x, at.y, 0, window(), nullptr);
    DestroyMenu(menu);
}

void CQuillonCtrl::on_focus_assist()
{
    m_bFocusAssist = !m_bFocusAssist;
    // No area goes with the switch itself; the mouse handlers send one once the user drags.
    if (sdk_alive())
        VexaSDK_SetAlgorithm(m_hSdk, 0, m_bFocusAssist, nullptr);
}

void CQuillonCtrl::enableRClickMenu(ole::DispatchArgs &)
{
    m_bRClickMenu = 1;
}

void CQuillonCtrl::disableRClickMenu(ole::DispatchArgs &)
{
    m_bRClickMenu = 0;
}

bool CQuillonCtrl::check_menu_key(const MSG &message)
{
    // Ctrl+F7 turns the right-click menu on, even after disableRClickMenu. The high bit of
    // GetKeyState means that the key is down.
    if (message.message != WM_KEYDOWN || message.wParam != VK_F7 || (GetKeyState(VK_CONTROL) & 0x8000) == 0)
        return false;
    m_bRClickMenu = 1;
    return true;
}

HRESULT CQuillonCtrl::TranslateAccelerator(LPMSG message)
{
    if (message)
        check_menu_key(*message);
    return OleControl::TranslateAccelerator(message);
}

void CQuillonCtrl::paint_caption(const std::wstring &text)
{
    // Stored before the early return, because WM_SIZE paints this text again later.
    m_strCaption = text;
    if (!m_bNotClientMode || window() == nullptr)
        return; // in client mode the SDK paints its own placeholder texts
    HDC dc = GetDC(window());
    RECT client{};
    GetClientRect(window(), &client);
    HBRUSH black = CreateSolidBrush(RGB(0, 0, 0));
    FillRect(dc, &client, black);
    DeleteObject(black);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    SIZE extent{};
    GetTextExtentPoint32W(dc, m_strCaption.c_str(), static_cast<int>(m_strCaption.size()), &extent);
    // Centred by halving the space left: a text 100 wide in a client area of 640 starts at 270. A
    // text wider than the window gets a negative start and is cut at both ends.
    TextOutW(dc, (client.right - extent.cx) / 2, (client.bottom - extent.cy) / 2, m_strCaption.c_str(),
             static_cast<int>(m_strCaption.size()));
    ReleaseDC(window(), dc);
}

void CQuillonCtrl::setStringTable(ole::DispatchArgs &a)
{
    const long index = a.number(0);
    if (index < 0 || index > 4) {
        a.return_flag(false);
        return;
    }
    m_pCaptions[index] = a.text(1);
    if (!m_bPlayCalled)
        m_strCaption = m_pCaptions[0];
    if (window())
        InvalidateRect(window(), nullptr, FALSE);
    // Texts 0 to 2 also go to the SDK, cut to its limit; 3 and 4 are menu labels, read when the
    // menu opens.
    const std::wstring text = m_pCaptions[index].substr(0, kSdkTextLimit);
    if (sdk_alive()) {
        if (index == 0)
            VexaSDK_StringNoVideo2(m_hSdk, text.c_str());
        else if (index == 1)
            VexaSDK_StringConnecting2(m_hSdk, text.c_str());
        else if (index == 2)
            VexaSDK_StringConnectedFail2(m_hSdk, text.c_str());
    }
    a.return_flag(true);
}

// "major.minor.build.revision" of the module's file version.
std::wstring CQuillonCtrl::module_version()
{
    HMODULE module = ole::module_instance();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(16) /* RT_VERSION */);
    HGLOBAL loaded = found ? LoadResource(module, found) : nullptr;
    const auto *bytes = static_cast<const BYTE *>(loaded ? LockResource(loaded) : nullptr);
    const DWORD size = found ? SizeofResource(module, found) : 0;
    // Searches the resource in steps of four bytes for the signature of the fixed version block,
    // stopping where a whole block no longer fits. A missing resource leaves bytes null and the
    // result empty.
    for (DWORD at = 0; bytes && at + sizeof(VS_FIXEDFILEINFO) <= size; at += 4) {
        const auto *info = reinterpret_cast<const VS_FIXEDFILEINFO *>(bytes + at);
        if (info->dwSignature != 0xFEEF04BD)
            continue;
        wchar_t text[48];
        std::swprintf(text, 48, L"%d.%d.%d.%d", HIWORD(info->dwFileVersionMS), LOWORD(info->dwFileVersionMS),
                      HIWORD(info->dwFileVersionLS), LOWORD(info->dwFileVersionLS));
        return text;
    }
    return L"";
}

bool CQuillonCtrl::on_window_message(UINT message, WPARAM wparam, LPARAM lparam)
{
    switch (message) {
    // GET_X_LPARAM keeps the sign, which matters under capture: a pointer five pixels left of the
    // window gives -5, not 65531.
    case WM_LBUTTONDOWN: mouse_down(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)); return true;
    case WM_MOUSEMOVE: mouse_move(GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)); return true;
    case WM_LBUTTONUP: mouse_up(); return true;
    // The second press of a double click arrives as this message in place of WM_LBUTTONDOWN, so
    // mouse_down does not run for it.
    case WM_LBUTTONDBLCLK:
        if (m_cam.extended_osd)
            post_notify(5, 0); // the page lays itself out
        else
            toggle_full_screen();
        return true;
    case WM_RBUTTONDOWN:
        m_ptRClick = {GET_X_LPARAM(lparam), GET_Y_LPARAM(lparam)};
        post_notify(2, 0);
        if (m_bRClickMenu)
            show_context_menu();
        return true;
    case WM_KILLFOCUS:
        // Losing the focus ends full screen without the page's event 6, unless the loss is part of
        // the switch itself.
        if (m_bFullScreen && !m_bSwitching)
            leave_full_screen(false);
        return false;
    case WM_SIZE:
        // The caption is centred, so a new size needs it painted again while no video covers it.
        if (!m_bVideoShown)
            paint_caption(m_strCaption);
        return false;
    case WM_COMMAND:
        if (LOWORD(wparam) == ID_MENU_FOCUS_ASSIST)
            on_focus_assist();
        return LOWORD(wparam) == ID_MENU_FOCUS_ASSIST || LOWORD(wparam) == ID_MENU_VERSION;
    case WM_KEYDOWN: {
        // Wrapped as a MSG to share the test with TranslateAccelerator; the time and point are not
        // looked at.
        MSG key{window(), message, wparam, lparam, 0, {}};
        return check_menu_key(key);
    }
    default: return false;
    }
}
