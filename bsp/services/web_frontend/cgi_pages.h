// The camera web server's CGI pages, as far as the SDK and the browser control use
// them: "/cgi-bin/param.cgi?action=list&group=G" lists the keys of "/etc/device.conf"
// that start with G, one "key=value" line each. Every "/cgi-bin/..." and "/cgi" request
// is answered here (other pages: 404), behind HTTP Digest (realm "camera", qop "auth"),
// Basic, or no authentication; users come from "/var/auth/secret.passwd"
// ("<n> <base64 of user:password>" per line). The motion-rectangle pages: motion_pages.h.
#pragma once

#include <mutex>
#include <set>
#include <string>
#include <string_view>

enum class CgiAuth { Digest, Basic, Off };

// true for "/cgi-bin/..." and "/cgi" (with or without a query).
bool web_is_cgi_target(std::string_view target);

class CgiPages {
public:
    explicit CgiPages(CgiAuth auth) : auth_(auth) {}

    // The whole answer to one request head.
    std::string Answer(std::string_view head);
    // "" when the request may pass, else the whole 401 answer with the challenge.
    std::string Refusal(std::string_view head);

private:
    bool Authorised(std::string_view head);
    std::string Challenge();

    CgiAuth auth_;
    std::mutex mutex_;
    std::set<std::string> nonces_; // nonces this server gave out
};

// The page of "param.cgi?action=list&group=G" for a configuration text.
std::string cgi_param_list(std::string_view config, std::string_view group);
