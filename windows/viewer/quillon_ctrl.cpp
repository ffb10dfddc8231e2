/*
 * Lets a web page drive a video viewer through script. Dispatch methods store choices in members,
 * and many pass them on to the SDK handle while sdk_alive() holds; play gathers the stored server,
 * login and text choices and starts the video. SDK callbacks only post WM_VIEWER_NOTIFY to the
 * control's window, where on_message turns the code into a script event. on_create starts the
 * watch thread, and on_close ends it and deletes the handle. winsock2.h comes first because
 * windows.h may otherwise pull in the older winsock.h, whose declarations clash with it.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include "quillon_ctrl.h"

#include "quillon_ids.h"
#include "viewer_records.h"
#include "viewer_text.h"

#include <process.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

const wchar_t *const kDefaultCaptions[5] = {L"No Video", L"Connecting...", L"Connection Failed", L"Version",
                                            L"Focus Assist"};

} // namespace

CQuillonCtrl::CQuillonCtrl() : OleControl(identity())
{
    // S_FALSE, for a thread where COM is already running, counts as success and needs its own
    // CoUninitialize too. A failure, such as another threading model, must not be paired, hence
    // the flag.
    m_bComInitialised = SUCCEEDED(CoInitialize(nullptr)); // paired in the destructor
    // The address of `connect` is resolved here; the SDK's own socket use is its business.
    WSADATA data;
    m_bSocketsStarted = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    m_pCaptions = new std::wstring[5];
    for (int i = 0; i < 5; ++i)
        m_pCaptions[i] = kDefaultCaptions[i];
    m_strCaption = L"No Video";

    VexaSDK_Init();
    m_hSdk = VexaSDK_New();
    m_bHandleAlive = true;
    // The SDK gets `this` as its user pointer, so the callbacks have to be reset before the object
    // goes; on_close and the destructor both do that ahead of deleting the handle.
    VexaSDK_SetCallback(m_hSdk, SDK_CB_STATUS, reinterpret_cast<void *>(&CQuillonCtrl::SdkStatusCallback), this);
    VexaSDK_SetCallback(m_hSdk, SDK_CB_RECORD, reinterpret_cast<void *>(&CQuillonCtrl::SdkRecordCallback), this);
}

CQuillonCtrl::~CQuillonCtrl()
{
    // on_close clears this flag once it has deleted the handle, so a control that was closed
    // properly does not delete it twice.
    if (m_bHandleAlive) {
        VexaSDK_StopAudio(m_hSdk);
        VexaSDK_StopVideo(m_hSdk);
        VexaSDK_ResetAllCallback(m_hSdk);
        VexaSDK_PreExit(m_hSdk);
        VexaSDK_Delete(m_hSdk);
        m_bHandleAlive = false;
    }
    // Pairs with VexaSDK_Init in the constructor, so it runs whether or not on_close has already
    // removed the handle.
    VexaSDK_Exit();
    delete[] m_pCaptions;
    if (m_hWatchThread) { // never closed: stop the thread before the object goes
        SetEvent(m_hQuitEvent);
        WaitForSingleObject(m_hWatchThread, INFINITE);
        CloseHandle(m_hWatchThread);
    }
    if (m_hQuitEvent)
        CloseHandle(m_hQuitEvent);
    if (m_hRecordEvent)
        CloseHandle(m_hRecordEvent);
    if (m_bSocketsStarted)
        WSACleanup();
    if (m_bComInitialised)
        CoUninitialize();
}

// The record-watch thread: it wakes at least every 500 ms, so closing the control never
// waits longer than that; the checks of a running recording are in watch_recording.
unsigned __stdcall CQuillonCtrl::watch_thread(void *control)
{
    // COM is initialised for each thread separately; the constructor's call does not cover this
    // one.
    const HRESULT com = CoInitialize(nullptr);
    static_cast<CQuillonCtrl *>(control)->watch_recording();
    if (SUCCEEDED(com))
        CoUninitialize();
    // Does not return, so cleanup has to stand above it, and destructors of locals in this
    // function would not run. The return below only satisfies the signature.
    _endthreadex(0);
    return 0;
}

void CQuillonCtrl::on_create()
{
    m_strVersion = module_version();
    // Manual reset: once set, the event stays set, so the quit signal cannot be lost if it comes
    // while the thread is busy.
    m_hQuitEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    m_hRecordEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // No thread without a quit event, since nothing could then tell it to end, and no second one
    // if a thread is already there. The stack size 0x20000 (128 KB) is reserved, not committed,
    // because of the flag.
    if (m_hQuitEvent && m_hWatchThread == nullptr)
        m_hWatchThread = reinterpret_cast<HANDLE>(
            _beginthreadex(nullptr, 0x20000, &CQuillonCtrl::watch_thread, this, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    // Must be set before the post_notify below, which drops notices while the target is null.
    m_hNotifyWindow = window();
    if (sdk_alive()) {
        VexaSDK_SetClientMode(m_hSdk, 1);
        VexaSDK_AddWindow(m_hSdk, window());
    }
    post_notify(4, 0); // OcxReady once the page's handlers are attached
}

void CQuillonCtrl::on_close(DWORD)
{
    m_bPlayCalled = 0;
    m_bVideoShown = 0;
    if (m_hRecordEvent)
        ResetEvent(m_hRecordEvent);
    // Signal, wait, then close: the thread works on this object until it ends, so its events and
    // the SDK handle stay valid up to that point.
    if (m_hQuitEvent)
        SetEvent(m_hQuitEvent);
    if (m_hWatchThread) {
        WaitForSingleObject(m_hWatchThread, INFINITE); // bounded: the loop wakes every 500 ms
        CloseHandle(m_hWatchThread);
        m_hWatchThread = nullptr;
    }
    if (m_hQuitEvent) {
        CloseHandle(m_hQuitEvent);
        m_hQuitEvent = nullptr;
    }
    if (m_hRecordEvent) {
        CloseHandle(m_hRecordEvent);
        m_hRecordEvent = nullptr;
    }
    if (m_bHandleAlive) {
        VexaSDK_ResetAllCallback(m_hSdk);
        VexaSDK_PreExit(m_hSdk);
        VexaSDK_Delete(m_hSdk);
        m_bHandleAlive = false;
    }
    m_nMotionState = 0;
    // From here on post_notify does nothing, so no late notice goes to a window that is about to
    // be destroyed.
    m_hNotifyWindow = nullptr;
}

void CQuillonCtrl::post_notify(WPARAM code, LPARAM value)
{
    // The handle is read once, so the test and the post use the same value even if on_close clears
    // the member in between. Posting returns at once and works from any thread; script handlers
    // then run from the window's message loop, not inside the caller.
    HWND target = m_hNotifyWindow;
    if (target)
        PostMessageW(target, WM_VIEWER_NOTIFY, code, value);
}

void VEXASDK_CALL CQuillonCtrl::SdkStatusCallback(int code, void *user)
{
    auto *self = static_cast<CQuillonCtrl *>(user);
    // Both outcomes use notice 3, which becomes event 4: value 1 for a failed receive, 0 for video
    // running. Other status codes are ignored.
    if (code == SDK_STATUS_RECEIVE_FAILED)
        self->post_notify(3, 1);
    else if (code == SDK_STATUS_VIDEO_ON)
        self->post_notify(3, 0);
}

void VEXASDK_CALL CQuillonCtrl::SdkRecordCallback(int kind, const void *data, void *user)
{
    auto *self = static_cast<CQuillonCtrl *>(user);
    // The kind is checked before the data is read, as only this kind is treated as an int here.
    if (kind != RECCB_REC_STATE || data == nullptr)
        return;
    const int state = *static_cast<const int *>(data);
    // States 0 to 2 count as recording and 3 as stopped. Any other value, such as -1 or 4, leaves
    // the status alone and posts nothing.
    if (state >= 0 && state <= 2) {
        // The status is stored before the notice is posted, because the notice carries no value:
        // fire_notification reads the member when the message arrives. After two quick changes,
        // both events may report the later state.
        InterlockedExchange(&self->m_nRecStatus, 1);
        self->post_notify(7, 0);
    } else if (state == 3) {
        InterlockedExchange(&self->m_nRecStatus, 0);
        self->post_notify(7, 0);
    }
}

void CQuillonCtrl::fire_notification(WPARAM code, LPARAM value)
{
    // Maps internal notice codes to event ids, which are not the same numbers: code 3 with value 1
    // fires event 4 with 1, and code 4 fires event 6. Codes 0 and 2 ignore the value and send the
    // last stored mouse points.
    switch (code) {
    case 0: events().fire(1, {m_ptLast.x, m_ptLast.y}); break;
    case 1: events().fire(2, {static_cast<long>(value)}); break;
    case 2: events().fire(3, {m_ptRClick.x, m_ptRClick.y}); break;
    case 3: events().fire(4, {static_cast<long>(value)}); break;
    case 4: events().fire(6, {}); break;
    case 5: events().fire(7, {}); break;
    case 6: events().fire(8, {}); break;
    case 7: {
        // Read once, so the event and the debug line show the same state even if a callback
        // changes it meanwhile.
        const long rec = m_nRecStatus;
        events().fire(9, {rec, m_nMicStatus, m_nAudioStatus});
        char line[96];
        std::snprintf(line, sizeof line, "FireActionStatus: REC(%d), MIC(%d), AUDIO(%d)\n", static_cast<int>(rec),
                      m_nMicStatus, m_nAudioStatus);
        OutputDebugStringA(line);
        break;
    }
    default: break;
    }
}

LRESULT CQuillonCtrl::on_message(UINT message, WPARAM wparam, LPARAM lparam, bool &handled)
{
    if (message == WM_VIEWER_NOTIFY) {
        AddRef(); // a handler may release the control
        fire_notification(wparam, lparam);
        // This may drop the last reference and delete the control, so no member may be touched
        // after it.
        Release();
        handled = true;
        return 0;
    }
    if (message == WM_ERASEBKGND) {
        handled = true;
        // Nonzero tells Windows the background is done, which avoids a flash of the background
        // brush before each paint.
        return 1;
    }
    handled = on_window_message(message, wparam, lparam);
    return 0;
}

void CQuillonCtrl::on_draw(HDC dc, const RECT &area)
{
    // Three cases: with video shown the SDK repaints the window, in client mode it draws its own
    // texts, and otherwise the caption is drawn here on black.
    if (m_bVideoShown) {
        if (sdk_alive())
            VexaSDK_Repaint(m_hSdk, window());
        return;
    }
    if (!m_bNotClientMode)
        return; // the SDK paints its own placeholder texts
    FillRect(dc, &area, static_cast<HBRUSH>(GetStockObject(BLACK_BRUSH)));
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    SIZE extent{};
    GetTextExtentPoint32W(dc, m_strCaption.c_str(), static_cast<int>(m_strCaption.size()), &extent);
    // Centres the text, taking right and bottom as width and height, so the area has to start at
    // 0,0. In an area 320 wide, text 80 wide starts at (320 - 80) / 2 = 120.
    TextOutW(dc, (area.right - extent.cx) / 2, (area.bottom - extent.cy) / 2, m_strCaption.c_str(),
             static_cast<int>(m_strCaption.size()));
}

namespace {
// The order matters: persisted_value finds each variable by its index in this table.
const ole::PersistedFlag kPersisted[] = {{L"LoadINI", FALSE}, {L"Audio", TRUE}};
}

std::span<const ole::PersistedFlag> CQuillonCtrl::persisted_flags() const
{
    return kPersisted;
}

BOOL *CQuillonCtrl::persisted_value(size_t index)
{
    // Index 1 and anything above it give the audio flag, so a third table entry needs its own case
    // here.
    return index == 0 ? &m_bLoadIni : &m_bAudioProp;
}

// Connection and playback.

void CQuillonCtrl::run_connect()
{
    // Until a new play finishes its setup, on_draw treats the window as having no video.
    m_bVideoShown = 0;
    viewer::ConnectFields fields;
    // An empty name, or one of 256 characters or more, is not looked up; the record is then built
    // without a resolved host.
    const viewer::PageText server = ansi(m_strServer);
    if (server.characters < 256 && !server.ansi.empty())
        fields.resolved_host = viewer::resolved_host(vexa::net::ResolveHost(server.ansi.c_str()));
    fields.rtsp_port = m_nRtspPort;
    fields.web_port = m_nWebPort;
    fields.user = ansi(m_strUser);
    fields.password = ansi(m_strPassword);
    fields.media_url = ansi(m_strMediaURL);
    fields.rtp_type = m_nRtpType;
    // The earlier record goes in along with the new fields, and the result is kept in the member
    // even when there is no live handle to give it to.
    m_netInfo = viewer::build_network_record(m_netInfo, fields);
    if (sdk_alive())
        VexaSDK_SetNetwork(m_hSdk, m_netInfo);
}

void CQuillonCtrl::connect(ole::DispatchArgs &a)
{
    // The 0 returned to the page says nothing about the connection; a failed receive is reported
    // later through SdkStatusCallback and event 4.
    run_connect();
    a.return_number(0);
}

void CQuillonCtrl::play(ole::DispatchArgs &a)
{
    run_play();
    a.return_number(0);
}

void CQuillonCtrl::run_play()
{
    // Selects channel 0 before the text record is built from m_cam below.
    select_channel(0);
    m_bPlayCalled = 1;
    // Hands the network record to the SDK before StartVideo. It also clears m_bVideoShown, which
    // is why that flag is set again only at the end.
    run_connect();
    const SDK_OSDInfo osd = viewer::build_osd_record(m_cam, ansi(m_strCameraName).ansi);
    if (sdk_alive()) {
        VexaSDK_SetClientMode(m_hSdk, m_bNotClientMode ? 0 : 1);
        send_osd(osd);
        // A time of 0 stands for no buffering: with 300 stored, the SDK gets 300 when the buffer
        // is enabled and 0 when it is not.
        VexaSDK_SetStreamBufferTime(m_hSdk, m_paths.sb_enable == 1 ? m_paths.sb_time : 0);
        VexaSDK_StartVideo(m_hSdk);
    }
    m_bVideoShown = 1;
}

void CQuillonCtrl::send_osd(const SDK_OSDInfo &osd)
{
    if (!sdk_alive())
        return;
    VexaSDK_SetOSD(m_hSdk, osd);
    VexaSDK_StartOSD(m_hSdk);
}

void CQuillonCtrl::stop(ole::DispatchArgs &a)
{
    if (sdk_alive()) {
        VexaSDK_StopAudio(m_hSdk);
        VexaSDK_StopVideo(m_hSdk);
    }
    a.return_flag(true);
}

void CQuillonCtrl::disableVideo(ole::DispatchArgs &)
{
    if (sdk_alive())
        VexaSDK_StopVideo(m_hSdk);
}

void CQuillonCtrl::setServerInfo(ole::DispatchArgs &a)
{
    m_strServer = a.text(0);
    m_nDeviceType = a.number(2);
    // Port 0 from the page means the default web port 80. The values stored so far stay in place
    // even if loading the settings fails below.
    m_nWebPort = a.number(1) == 0 ? 80 : a.number(1);
    // A settings file that cannot be created is the page's error: its choices would not be kept.
    if (const DWORD error = load_settings(); error != ERROR_SUCCESS) {
        fail_settings_load(a, error);
        return;
    }
    a.return_flag(true);
}

void CQuillonCtrl::setMediaURL(ole::DispatchArgs &a)
{
    // Only stored, like the login and the ports; it takes effect at the next connect or play.
    m_strMediaURL = a.text(0);
    a.return_flag(true);
}

void CQuillonCtrl::Login(ole::DispatchArgs &a)
{
    m_strUser = a.text(0);
    m_strPassword = a.text(1);
    a.return_flag(true);
}

void CQuillonCtrl::SetRTSPStreamPort(ole::DispatchArgs &a)
{
    m_nRtspPort = a.number(0);
}

void CQuillonCtrl::setRTPType(ole::DispatchArgs &a)
{
    m_nRtpType = a.number(0);
    a.return_flag(true);
}

void CQuillonCtrl::SetClientMode(ole::DispatchArgs &a)
{
    // The member has the inverse sense: 1 from the page gives false, any other number true.
    // run_play turns it back when it tells the SDK.
    m_bNotClientMode = a.number(0) != 1;
}

void CQuillonCtrl::setProtocol(ole::DispatchArgs &a)
{
    a.return_number(0);
}

void CQuillonCtrl::SetMulticastInfoCMS(ole::DispatchArgs &a)
{
    m_multicast.address = a.text(0);
    m_multicast.use = a.flag(1);
    m_multicast.video_port = a.number(2);
    m_multicast.audio_port = a.number(3);
    a.return_flag(true);
}

// Stream buffer.

void CQuillonCtrl::EnableStreamBuffer(ole::DispatchArgs &a, bool put)
{
    // One handler serves both directions of the property; `put` is false when the page reads it.
    if (!put) {
        a.return_flag(m_paths.sb_enable != 0);
        return;
    }
    m_paths.sb_enable = a.flag(0) ? 1 : 0;
    // Switching off sends 0 but keeps the stored time. With 500 stored, off sends 0 and a later on
    // sends 500 again.
    if (sdk_alive())
        VexaSDK_SetStreamBufferTime(m_hSdk, m_paths.sb_enable ? m_paths.sb_time : 0);
    write_paths();
}

void CQuillonCtrl::StreamBufferTime(ole::DispatchArgs &a, bool put)
{
    if (!put) {
        a.return_number(m_paths.sb_time);
        return;
    }
    if (sdk_alive())
        VexaSDK_SetStreamBufferTime(m_hSdk, a.number(0));
    m_paths.sb_time = a.number(0);
    write_paths();
}

void CQuillonCtrl::setStreamBuffer(ole::DispatchArgs &a)
{
    m_paths.sb_enable = a.flag(0) ? 1 : 0;
    m_paths.sb_time = a.number(1);
    if (sdk_alive())
        VexaSDK_SetStreamBufferTime(m_hSdk, a.flag(0) ? a.number(1) : 0);
    write_paths();
    a.return_number(0);
}

void CQuillonCtrl::getStreamBuffer(ole::DispatchArgs &a)
{
    // Both answers go back through the caller's by-reference arguments, not through a return
    // value.
    a.out_flag(0, m_paths.sb_enable != 0);
    a.out_number(1, m_paths.sb_time);
}

// Status getters.

void CQuillonCtrl::getStatusRecord(ole::DispatchArgs &a)
{
    a.return_number(m_nRecStatus);
}

void CQuillonCtrl::getStatusMIC(ole::DispatchArgs &a)
{
    a.return_number(m_nMicStatus);
}

void CQuillonCtrl::getStatusAudio(ole::DispatchArgs &a)
{
    a.return_number(m_nAudioStatus);
}

// On-screen text and audio choices of a channel.

void CQuillonCtrl::select_channel(int channel)
{
    // read_cam takes no argument, so the channel has to be in m_cam before the call.
    m_cam.channel = channel;
    read_cam();
}

void CQuillonCtrl::enableAudio(ole::DispatchArgs &a)
{
    m_nAudioStatus = 1;
    if (sdk_alive())
        VexaSDK_StartAudio(m_hSdk);
    // Only client mode posts the status event; otherwise the page can ask getStatusAudio. The
    // status is kept even without a live handle.
    if (!m_bNotClientMode)
        post_notify(7, 0);
    a.return_flag(true);
}

void CQuillonCtrl::disableAudio(ole::DispatchArgs &a)
{
    m_nAudioStatus = 0;
    if (sdk_alive())
        VexaSDK_StopAudio(m_hSdk);
    if (!m_bNotClientMode)
        post_notify(7, 0);
    a.return_flag(true);
}

void CQuillonCtrl::setLiveOSD(ole::DispatchArgs &a)
{
    select_channel(a.number(6));
    // An index that names no colour leaves the channel's present colour unchanged.
    if (const auto colour = viewer::colour_of_index(a.number(4)))
        m_cam.colour = *colour;
    m_cam.alpha = a.number(2);
    m_cam.position = a.number(3);
    m_cam.background = a.number(5);
    m_cam.fps = a.number(1);
    m_cam.title = a.number(0);
    m_cam.font_size = 4;
    // The record is built from a copy, so turning the extended form off here does not change the
    // flag in m_cam. Nothing is written to the settings until saveLiveOSD.
    viewer::ViewerIniCam plain = m_cam;
    plain.extended_osd = 0;
    send_osd(viewer::build_osd_record(plain, ""));
    a.return_flag(true);
}

void CQuillonCtrl::saveLiveOSD(ole::DispatchArgs &a)
{
    // Sets the channel directly. select_channel would read settings first, and the current choices
    // are what has to be written under this channel.
    m_cam.channel = a.number(0);
    write_cam();
    a.return_flag(true);
}

void CQuillonCtrl::getLiveOSD(ole::DispatchArgs &a)
{
    select_channel(a.number(1));
    // The answer for an item number outside 0 to 6. On/off items are reduced to 0 or 1, while
    // position and background go back as stored.
    long value = -1;
    switch (a.number(0)) {
    case 0: value = m_cam.title != 0; break;
    case 1: value = m_cam.fps != 0; break;
    case 2: value = m_cam.alpha != 0; break;
    case 3: value = m_cam.position; break;
    case 4: value = viewer::index_of_colour(m_cam.colour); break;
    case 5: value = m_cam.background; break;
    case 6: value = m_cam.event != 0; break;
    default: break;
    }
    a.return_number(value);
}

void CQuillonCtrl::SetLiveOSDEx(ole::DispatchArgs &a)
{
    // Parsed before anything is stored, so a bad colour text returns false and leaves all earlier
    // choices as they were.
    const auto colour = viewer::colour_from_text(a.text(5));
    if (!colour) {
        a.return_flag(false);
        return;
    }
    m_cam.title = a.flag(0);
    m_cam.fps = a.flag(1);
    m_cam.alpha = a.flag(2);
    m_cam.position = a.number(3);
    m_cam.background = a.number(7);
    m_cam.custom_colour = *colour;
    m_cam.extended_osd = 1;
    m_strCameraName.clear();
    a.return_flag(true);
}

void CQuillonCtrl::SetLiveOSDEx2(ole::DispatchArgs &a)
{
    // As in SetLiveOSDEx, a bad colour changes nothing. On success this form also keeps a camera
    // name and sends the record to the SDK at once.
    const auto colour = viewer::colour_from_text(a.text(8));
    if (!colour) {
        a.return_number(0);
        return;
    }
    m_cam.title = a.flag(0);
    m_cam.fps = a.flag(1);
    m_cam.bit_rate = a.flag(2);
    m_cam.resolution = a.flag(3);
    m_cam.decoder = a.flag(4);
    m_cam.alpha = a.flag(5);
    m_cam.position = a.number(6);
    m_cam.font_size = a.number(7);
    m_cam.custom_colour = *colour;
    m_cam.background = a.number(10);
    m_cam.extended_osd = 1;
    m_strCameraName = a.text(9);
    send_osd(viewer::build_osd_record(m_cam, ansi(m_strCameraName).ansi));
    a.return_number(1);
}

void CQuillonCtrl::setCameraName(ole::DispatchArgs &a)
{
    m_strCameraName = a.text(0);
    a.return_flag(true);
}

void CQuillonCtrl::getCameraName(ole::DispatchArgs &a)
{
    a.return_text(m_strCameraName);
}

void CQuillonCtrl::setAudio(ole::DispatchArgs &a)
{
    // Selected first, so that write_cam stores the new audio choice together with this channel's
    // other settings and not those of the channel used before.
    select_channel(a.number(1));
    m_cam.audio_rec = viewer::read_number(a.text(0));
    write_cam();
    a.return_flag(true);
}

void CQuillonCtrl::getAudio(ole::DispatchArgs &a)
{
    select_channel(a.number(0));
    a.return_text(m_cam.audio_rec ? L"1" : L"0");
}

void CQuillonCtrl::getAudioVolume(ole::DispatchArgs &a)
{
    a.return_number(m_nAudioVolume);
}

void CQuillonCtrl::setAudioVolume(ole::DispatchArgs &a)
{
    const long volume = a.number(0);
    // Values outside 0 to 100 are refused and the previous volume stays.
    if (volume < 0 || volume > 100) {
        a.return_flag(false);
        return;
    }
    m_nAudioVolume = volume;
    if (sdk_alive()) {
        // Zero mutes instead of setting a volume, so any other value has to lift the mute first.
        // Going from 0 to 40 sends mute 1, then mute 0 and volume 40.
        if (volume == 0) {
            VexaSDK_SetAudioMute(m_hSdk, 1);
        } else {
            VexaSDK_SetAudioMute(m_hSdk, 0);
            VexaSDK_SetAudioVolume(m_hSdk, volume);
        }
    }
    a.return_flag(true);
}

void CQuillonCtrl::setMicVolume(ole::DispatchArgs &a)
{
    const long volume = a.number(0);
    if (volume < 0 || volume > 100) {
        a.return_flag(false);
        return;
    }
    // Kept even without a live handle, so getMicVolume reports the last accepted value. Unlike the
    // speaker volume, zero is sent as a plain level.
    m_nMicVolume = volume;
    if (sdk_alive())
        VexaSDK_SetMICVolume(m_hSdk, volume);
    a.return_flag(true);
}

void CQuillonCtrl::getMicVolume(ole::DispatchArgs &a)
{
    a.return_number(m_nMicVolume);
}
