#!/usr/bin/python3
"""Real FTP and SMTP servers on free loopback ports for the event-action tests.

Usage: action_peers.py WORKDIR
The FTP server (pyftpdlib) has one user, $PEER_USER with $PEER_PASSWORD, whose home is
WORKDIR/ftp. The SMTP server (aiosmtpd) requires AUTH with the same user (no TLS: loopback
only) and stores each mail as WORKDIR/mail/<n>.eml with its envelope in <n>.env (MAIL
FROM, then one RCPT TO a line). Prints "READY ftp=<port> smtp=<port>" once both serve and
runs until it is killed."""

import os
import socket
import sys
import threading

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import AuthResult
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler
from pyftpdlib.servers import FTPServer


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Mailbox:
    def __init__(self, folder):
        self.folder = folder
        self.count = 0

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        base = os.path.join(self.folder, str(self.count))
        with open(base + ".eml.part", "wb") as f:
            f.write(envelope.original_content or envelope.content)
        with open(base + ".env", "w") as f:
            f.write("\n".join([envelope.mail_from] + list(envelope.rcpt_tos)) + "\n")
        os.rename(base + ".eml.part", base + ".eml")
        return "250 OK"


def main():
    work = sys.argv[1]
    user, password = os.environ["PEER_USER"], os.environ["PEER_PASSWORD"]
    os.makedirs(os.path.join(work, "ftp"), exist_ok=True)
    os.makedirs(os.path.join(work, "mail"), exist_ok=True)

    authorizer = DummyAuthorizer()
    authorizer.add_user(user, password, os.path.join(work, "ftp"), perm="elradfmwMT")
    handler = FTPHandler
    handler.authorizer = authorizer
    ftp = FTPServer(("127.0.0.1", free_port()), handler)
    threading.Thread(target=ftp.serve_forever, daemon=True).start()

    def check(server, session, envelope, mechanism, auth_data):
        ok = auth_data.login.decode() == user and auth_data.password.decode() == password
        return AuthResult(success=ok)

    smtp_port = free_port()
    smtp = Controller(Mailbox(os.path.join(work, "mail")), hostname="127.0.0.1", port=smtp_port,
                      authenticator=check, auth_required=True, auth_require_tls=False)
    smtp.start()
    print("READY ftp=%d smtp=%d" % (ftp.address[1], smtp_port), flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
