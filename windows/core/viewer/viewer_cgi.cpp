/*
 * Fills in the control's requests and sends each through a client of its own, so calls share
 * nothing here.
 */
#include "viewer_cgi.h"

namespace viewer {

CgiRequest cgi_request(std::string host, int web_port, std::string user, std::string password_ha1, std::string path)
{
    CgiRequest request;
    request.host = std::move(host);
    request.port = web_port;
    request.user = std::move(user);
    request.password = std::move(password_ha1);
    request.passwordIsHA1 = 1;
    request.uri = std::move(path);
    request.content_type = "audio/basic";
    return request;
}

std::string cgi_get(const CgiRequest &request, const CCgiClient::Resolver &resolve)
{
    std::string answer;
    // Callers judge the outcome by the text alone, which starts out empty.
    CCgiClient(resolve, kCgiAnswerBufferBytes).Get(request, answer);
    return answer;
}

} // namespace viewer
