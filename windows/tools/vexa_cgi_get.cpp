// vexa-cgi-get [--ha1] HOST PORT USER PASSWORD URI
// Sends one CGI GET the way the SDK does (answering a Digest challenge) and prints the
// whole answer. Exit status 0 with an answer, 1 with an empty one, 2 for a usage error.
// --ha1: PASSWORD already is the Digest HA1 and is used unchanged.
#include "cgi_client.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#endif

int main(int argc, char **argv)
{
    int first = 1;
    bool ha1 = argc > 1 && std::strcmp(argv[1], "--ha1") == 0;
    if (ha1)
        ++first;
    if (argc - first != 5) {
        std::fprintf(stderr, "usage: vexa-cgi-get [--ha1] HOST PORT USER PASSWORD URI\n");
        return 2;
    }
    if (!vexa::net::Startup()) {
        std::fprintf(stderr, "vexa-cgi-get: sockets unavailable\n");
        return 1;
    }
    CgiRequest request;
    request.host = argv[first];
    request.port = std::atoi(argv[first + 1]);
    request.user = argv[first + 2];
    request.password = argv[first + 3];
    request.uri = argv[first + 4];
    request.passwordIsHA1 = ha1 ? 1 : 0;
    std::string answer;
    CCgiClient().Get(request, answer);
#if defined(_WIN32)
    _setmode(_fileno(stdout), _O_BINARY); // the answer's own line ends, unchanged
#endif
    std::fwrite(answer.data(), 1, answer.size(), stdout);
    std::fflush(stdout);
    return answer.empty() ? 1 : 0;
}
