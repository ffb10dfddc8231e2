#!/usr/bin/env python3
"""An HTTP listener for the talk-back POST: prints its port, then serves connections.

digest OUT REALM USER PASSWORD: a request without Authorization gets a 401 Digest challenge
(qop "auth"); one whose Digest response is right (checked with hashlib) gets
"HTTP/1.1 200 OK" and its body is read until the client closes and stored as OUT/body.bin,
its head as OUT/head.txt; then the listener ends. A wrong response gets 403.
silent: accepts one connection, answers nothing, and ends when the client closes."""
import hashlib
import os
import re
import socket
import sys


def md5(text):
    return hashlib.md5(text.encode()).hexdigest()


def read_head(conn):
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = conn.recv(4096)
        if not chunk:
            return None, b""
        data += chunk
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def digest_ok(head, realm, user, password, nonce):
    match = re.search(r"^Authorization: Digest (.*)$", head, re.M)
    if not match:
        return None
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', match.group(1)))
    method, uri = head.split(" ")[0], head.split(" ")[1]
    ha1 = md5(f"{user}:{realm}:{password}")
    ha2 = md5(f"{method}:{uri}")
    want = md5(f"{ha1}:{nonce}:{fields.get('nc')}:{fields.get('cnonce')}:{fields.get('qop')}:{ha2}")
    return (fields.get("username") == user and fields.get("uri") == uri and fields.get("realm") == realm
            and fields.get("nonce") == nonce and fields.get("response") == want)


def main():
    mode = sys.argv[1]
    server = socket.socket()
    server.bind(("127.0.0.1", 0))
    server.listen(4)
    server.settimeout(60)
    print(server.getsockname()[1], flush=True)
    if mode == "silent":
        conn, _ = server.accept()
        conn.settimeout(60)
        while conn.recv(4096):
            pass
        return 0
    out, realm, user, password = sys.argv[2:6]
    nonce = "4f1d2c3b5a6e7d8c"
    while True:
        conn, _ = server.accept()
        conn.settimeout(60)
        head, rest = read_head(conn)
        if head is None:
            conn.close()
            continue
        verdict = digest_ok(head, realm, user, password, nonce)
        if verdict is None:
            conn.sendall(("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"%s\", "
                          "nonce=\"%s\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n" % (realm, nonce)).encode())
            conn.close()
            continue
        if not verdict:
            conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
            conn.close()
            continue
        conn.sendall(b"HTTP/1.1 200 OK\r\n\r\n")
        body = bytearray(rest)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            body += chunk
        conn.close()
        with open(os.path.join(out, "head.txt"), "w") as f:
            f.write(head)
        with open(os.path.join(out, "body.bin"), "wb") as f:
            f.write(body)
        return 0


if __name__ == "__main__":
    sys.exit(main())
