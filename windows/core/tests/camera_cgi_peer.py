#!/usr/bin/env python3
"""The camera's CGI pages as the SDK's long-lived connections meet them, for tests: a real
HTTP listener on 127.0.0.1 that checks Digest answers with hashlib (realm, nonce, qop "auth").
It prints its port (and, for events, its control port) on the first line, then serves.

talk OUT REALM USER PASSWORD
    A POST without a right Authorization gets a 401 challenge (a wrong one 403); a right
    one gets "HTTP/1.1 200 OK", its body is read until the client closes and stored as
    OUT/body.bin (its head as OUT/head.txt); then the listener ends.
silent
    Accepts one connection, answers nothing, ends when the client closes.
events REALM USER PASSWORD
    The event page: a GET with a right Authorization gets "HTTP/1.1 200 OK" without a
    length and stays open. Each line written to the control port is passed on with CR LF
    to every listening client; "CLOSE" closes them, "COUNT" answers the number of
    connections accepted so far (two digits), "QUIT" ends the listener."""
import hashlib
import os
import re
import socket
import sys
import threading

NONCE = "4f1d2c3b5a6e7d8c"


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


def digest_ok(head, realm, user, password):
    """None without an Authorization line, else whether its Digest response is right."""
    match = re.search(r"^Authorization: Digest (.*)$", head, re.M)
    if not match:
        return None
    fields = dict(re.findall(r'(\w+)="?([^",]*)"?', match.group(1)))
    method, uri = head.split(" ")[0], head.split(" ")[1]
    ha1 = md5(f"{user}:{realm}:{password}")
    ha2 = md5(f"{method}:{uri}")
    want = md5(f"{ha1}:{NONCE}:{fields.get('nc')}:{fields.get('cnonce')}:{fields.get('qop')}:{ha2}")
    return (fields.get("username") == user and fields.get("uri") == uri and fields.get("realm") == realm
            and fields.get("nonce") == NONCE and fields.get("response") == want)


def admit(conn, realm, user, password):
    """Answers the head of a new connection; returns (head, rest) when it may go on."""
    head, rest = read_head(conn)
    if head is None:
        conn.close()
        return None
    verdict = digest_ok(head, realm, user, password)
    if verdict is None:
        conn.sendall(("HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"%s\", "
                      "nonce=\"%s\", qop=\"auth\"\r\nContent-Length: 0\r\n\r\n" % (realm, NONCE)).encode())
        conn.close()
        return None
    if not verdict:
        conn.sendall(b"HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n")
        conn.close()
        return None
    return head, rest


def listen():
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    server.bind(("127.0.0.1", 0))
    server.listen(8)
    server.settimeout(60)
    return server


def talk(out, realm, user, password, server):
    print(server.getsockname()[1], flush=True)
    while True:
        conn, _ = server.accept()
        conn.settimeout(60)
        admitted = admit(conn, realm, user, password)
        if admitted is None:
            continue
        head, rest = admitted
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


def events(realm, user, password, server):
    control = listen()
    print(server.getsockname()[1], control.getsockname()[1], flush=True)
    clients = []
    accepted = [0]
    lock = threading.Lock()

    def serve():
        while True:
            try:
                conn, _ = server.accept()
            except OSError:
                return
            with lock:
                accepted[0] += 1
            if admit(conn, realm, user, password) is not None:
                with lock:  # listed before it learns it listens, so no line passes it by
                    clients.append(conn)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\n")

    threading.Thread(target=serve, daemon=True).start()
    conn, _ = control.accept()
    conn.settimeout(120)
    relay_control_lines(conn, clients, lock, lambda: accepted[0])
    return 0


def relay_control_lines(conn, clients, lock, count):
    """The control port of the event page: each line goes out with CR LF to every client in
    CLIENTS (sockets, guarded by LOCK), answered "ok"; "CLOSE" closes them, "COUNT" answers
    COUNT() in two digits; "QUIT" or the control connection closing returns."""
    for line in conn.makefile("r"):
        line = line.rstrip("\n")
        with lock:
            if line == "QUIT":
                break
            if line == "COUNT":
                conn.sendall(b"%02d\n" % min(count(), 99))
                continue
            if line == "CLOSE":
                for client in clients:
                    client.close()
                clients.clear()
            for client in list(clients):
                try:
                    client.sendall((line + "\r\n").encode())
                except OSError:
                    clients.remove(client)
        conn.sendall(b"ok\n")  # the line went out to every listening client


def main():
    mode = sys.argv[1]
    server = listen()
    if mode == "silent":
        print(server.getsockname()[1], flush=True)
        conn, _ = server.accept()
        conn.settimeout(60)
        while conn.recv(4096):
            pass
        return 0
    if mode == "talk":
        return talk(*sys.argv[2:6], server)
    return events(*sys.argv[2:5], server)


if __name__ == "__main__":
    sys.exit(main())
