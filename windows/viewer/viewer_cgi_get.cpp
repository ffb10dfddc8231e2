// The control's own requests to the camera's web server, on the UI thread.
#include <winsock2.h>

#include "quillon_ctrl.h"

#include "viewer_cgi.h"
#include "viewer_text.h"

std::wstring CQuillonCtrl::CgiGet(const std::wstring &path)
{
    const CgiRequest request = viewer::cgi_request(ansi(m_strServer).ansi, m_nWebPort, ansi(m_strUser).ansi,
                                                   ansi(m_strPassword).ansi, ansi(path).ansi);
    std::wstring answer = wide(viewer::cgi_get(request));
    if (answer.size() > viewer::kCgiResultCharacters)
        answer.resize(viewer::kCgiResultCharacters);
    return answer;
}
