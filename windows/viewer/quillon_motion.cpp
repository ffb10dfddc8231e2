// Talk-back, digital zoom, rotation and the editing of the camera's motion rectangles.
#include <winsock2.h>

#include "quillon_ctrl.h"

#include "viewer_motion.h"

// Answers script calls by pairing SDK calls on the control's handle with requests to the camera
// through CgiGet. Motion editing has an order: startMotionSetting loads m_mdSetting and the
// channel, setMotionRect changes that copy and redraws it, and stopMotionSetting sends it to the
// camera. SDK calls are made only while sdk_alive() holds, since a page can still call after the
// handle is gone.
void CQuillonCtrl::enableMIC(ole::DispatchArgs &a)
{
    m_nMicStatus = 1;
    const std::wstring answer = CgiGet(L"/cgi-bin/param.cgi?action=list&group=AudioOutput.A0.Codec");
    // With no answer the SDK keeps the codec it has; an answer naming neither PCM nor alaw selects
    // 5.
    if (!answer.empty() && sdk_alive()) {
        int codec = 5; // mu-law
        if (answer.find(L"Type=PCM") != std::wstring::npos)
            codec = 7; // 16-bit linear
        else if (answer.find(L"alaw") != std::wstring::npos)
            codec = 10;
        VexaSDK_SetMICCodec(m_hSdk, codec);
    }
    if (sdk_alive())
        VexaSDK_StartMIC(m_hSdk);
    post_notify(7, 0);
    a.return_flag(true);
}

void CQuillonCtrl::disableMIC(ole::DispatchArgs &a)
{
    m_nMicStatus = 0;
    if (sdk_alive())
        VexaSDK_StopMIC(m_hSdk);
    post_notify(7, 0);
    a.return_flag(true);
}

void CQuillonCtrl::setDigitalZoom(ole::DispatchArgs &a)
{
    // No value from zoom_step means the command changes nothing, and the page still gets true.
    if (const auto next = viewer::zoom_step(m_nZoomIndex, a.number(0))) {
        m_nZoomIndex = *next;
        if (sdk_alive())
            VexaSDK_DigitalZoomEx(m_hSdk, viewer::zoom_level(m_nZoomIndex), 1, window());
    }
    a.return_flag(true);
}

void CQuillonCtrl::setRotateAngle(ole::DispatchArgs &a)
{
    if (sdk_alive())
        VexaSDK_SetRotateAngle(m_hSdk, a.number(0));
}

void CQuillonCtrl::SetEventDisplay(ole::DispatchArgs &a)
{
    m_cam.event = a.flag(0) ? 1 : 0;
    a.return_flag(true);
}

void CQuillonCtrl::startMotionSetting(ole::DispatchArgs &a)
{
    m_nMotionState = 2;
    m_nMotionChannel = a.number(0);
    const std::wstring answer = CgiGet(viewer::motion_get_path(m_nDeviceType, m_nMotionChannel, m_strMediaURL));
    m_mdSetting = viewer::parse_motion_answer(answer);
    if (sdk_alive())
        VexaSDK_DrawMDSetting(m_hSdk, window(), m_mdSetting);
    run_play();
    a.return_flag(true);
}

void CQuillonCtrl::setMotionRect(ole::DispatchArgs &a)
{
    viewer::apply_motion_rect_command(m_mdSetting, a.number(0));
    if (sdk_alive())
        VexaSDK_DrawMDSetting(m_hSdk, window(), m_mdSetting);
    a.return_flag(true);
}

void CQuillonCtrl::stopMotionSetting(ole::DispatchArgs &a)
{
    const long type = a.number(0);
    if (type != 1 && type != 2) {
        a.return_flag(true);
        return;
    }
    // A disabled setting is not sent: the page gets false, though type 2 still restarts play.
    if (!m_mdSetting.enable) {
        if (type == 2)
            run_play();
        a.return_flag(false);
        return;
    }
    // Rectangles are included only if startMotionSetting set state 2; otherwise the parameters are
    // empty.
    const std::wstring parameters = m_nMotionState == 2 ? viewer::motion_parameters(m_mdSetting) : std::wstring();
    const std::wstring path = viewer::motion_set_path(m_nDeviceType, m_nMotionChannel, m_strMediaURL, parameters);
    if (m_nDeviceType != 8)
        OutputDebugStringW(path.c_str());
    CgiGet(path);
    if (type == 2)
        run_play();
    a.return_flag(true);
}
