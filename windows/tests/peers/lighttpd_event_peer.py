#!/usr/bin/env python3
"""The camera's event page served by Debian's lighttpd: mod_auth Digest (realm "camera") in
front of /cgi-bin/event.cgi, a CGI that streams trigger lines (lighttpd set to pass a CGI's
output on as it comes, in chunks).

usage: lighttpd_event_peer.py REALM USER PASSWORD
    Prints lighttpd's port and a control port on the first line, then serves. The control
    port speaks as the camera CGI peer's event mode does: each line written to it is passed
    on with CR LF to every running event.cgi, answered "ok"; "CLOSE" ends them (each CGI
    exits, lighttpd ends its answer), "COUNT" answers the number of event.cgi runs so far
    (two digits), "QUIT" (or the control connection closing) stops lighttpd and ends.

event.cgi is a shell line: it connects to the peer's relay port, waits until the peer has
listed it (so no line written after the client sees the answer can pass it by), then writes
the CGI head and copies every byte from the peer to its output. No Python starts per
request: the library wants the page's answer within a second, which an interpreter's start
on a loaded machine did not always leave."""
import hashlib
import os
import sys
import tempfile
import threading

HERE = os.path.dirname(os.path.abspath(__file__))
sys.dont_write_bytecode = True  # the imported helpers live in the source tree
sys.path[:0] = [os.path.join(HERE, ".."), os.path.join(HERE, "..", "..", "core", "tests")]
import camera_cgi_peer  # noqa: E402  (the event page's control port)
import cgi_interop  # noqa: E402  (lighttpd with mod_auth Digest)


# What event.cgi runs (lighttpd runs .cgi pages with /bin/sh): bash for its /dev/tcp.
RELAY = ("exec /bin/bash -c 'exec 3<>/dev/tcp/127.0.0.1/%d || exit 1; IFS= read -r -n 1 -u 3 listed; "
         "[ \"$listed\" = L ] || exit 1; printf \"Content-Type: text/plain\\r\\n\\r\\n\"; exec cat <&3'\n")


def serve(realm, user, password):
    relays = camera_cgi_peer.listen()
    relays.settimeout(None)  # event.cgi runs come whenever a client (re)connects
    control = camera_cgi_peer.listen()
    with tempfile.TemporaryDirectory(prefix="lev") as root:
        cgi_interop.REALM, cgi_interop.USER = realm, user
        cgi_interop.HA1 = hashlib.md5(("%s:%s:%s" % (user, realm, password)).encode()).hexdigest()
        lighttpd, port = cgi_interop.start_lighttpd(root, 'server.stream-response-body = 2\n')
        with open(os.path.join(root, "www", "cgi-bin", "event.cgi"), "w") as page:
            page.write(RELAY % relays.getsockname()[1])
        print(port, control.getsockname()[1], flush=True)
        clients = []
        runs = [0]
        lock = threading.Lock()

        def accept_relays():
            while True:
                try:
                    conn, _ = relays.accept()
                except OSError:
                    return
                with lock:
                    runs[0] += 1
                    clients.append(conn)
                    conn.sendall(b"L")

        threading.Thread(target=accept_relays, daemon=True).start()
        conn, _ = control.accept()
        try:
            camera_cgi_peer.relay_control_lines(conn, clients, lock, lambda: runs[0])
        finally:
            relays.close()
            for client in clients:
                client.close()
            lighttpd.terminate()
            lighttpd.wait(timeout=10)
    return 0


def main():
    return serve(*sys.argv[1:4])


if __name__ == "__main__":
    sys.exit(main())
