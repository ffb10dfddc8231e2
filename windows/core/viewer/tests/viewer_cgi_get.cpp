// viewer-cgi-get HOST PORT USER HA1 PATH: one request of the viewer control's CGI client,
// the answer on stdout. Exit 0 with an answer, 1 with an empty one, 2 on usage.
#include "viewer_cgi.h"

#include <cstdio>
#include <cstdlib>

int main(int argc, char **argv)
{
    if (argc != 6) {
        std::fprintf(stderr, "usage: viewer-cgi-get HOST PORT USER HA1 PATH\n");
        return 2;
    }
    vexa::net::Startup();
    const std::string answer = viewer::cgi_get(viewer::cgi_request(argv[1], std::atoi(argv[2]), argv[3], argv[4], argv[5]));
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    return answer.empty() ? 1 : 0;
}
