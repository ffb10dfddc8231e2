#!/usr/bin/env python3
"""vexa-cgi-get and curl against two real web servers: Debian's lighttpd (mod_auth with an
htdigest file, mod_cgi) and the camera's web front end stand-in.

usage: cgi_interop.py WEB_FRONTEND TOOL [TOOL_ARG]...
TOOL is the vexa-cgi-get program, or a runner followed by the .exe (scripts/wine-run X.exe).
"""
import base64
import hashlib
import os
import socket
import subprocess
import sys
import tempfile
import time

USER, PASSWORD, REALM = "admin", "secret", "camera"
URI = "/cgi-bin/param.cgi?action=list&group=AudioOutput.A0.Codec"
LINE = "AudioOutput.A0.Codec.Type=alaw"
HA1 = hashlib.md5(("%s:%s:%s" % (USER, REALM, PASSWORD)).encode()).hexdigest()
failures = []


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_listening(port, process, name):
    """None once PROCESS listens on PORT, else why it ended at start."""
    deadline = time.monotonic() + 20
    while time.monotonic() < deadline:
        if process.poll() is not None:
            return "%s ended at start: %s" % (name, process.stdout.read() if process.stdout else "")
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return None
        except OSError:
            time.sleep(0.05)
    sys.exit("%s does not listen on %d" % (name, port))


def start_on_free_port(start, name):
    """START(port) on a free port; a port that another program took between the pick and the
    server's bind (tests and a second run on the machine pick ports too) is picked again."""
    for _ in range(5):
        port = free_port()
        process = start(port)
        ended = wait_listening(port, process, name)
        if ended is None:
            return process, port
        if "in use" not in ended:
            break
    sys.exit(ended)


def check(condition, message):
    if not condition:
        failures.append(message)
        print("FAIL: " + message)


def start_lighttpd(root, extra_config=""):
    """lighttpd on a free port serving ROOT/www with Digest on /cgi-bin/; EXTRA_CONFIG lines
    are appended to its configuration."""
    www = os.path.join(root, "www", "cgi-bin")
    os.makedirs(www)
    with open(os.path.join(www, "param.cgi"), "w") as page:
        page.write('printf "Content-Type: text/plain\\r\\n\\r\\n%s\\n"\n' % LINE)
    with open(os.path.join(root, "htdigest"), "w") as users:
        users.write("%s:%s:%s\n" % (USER, REALM, HA1))
    config = os.path.join(root, "lighttpd.conf")

    def start(port):
        with open(config, "w") as conf:
            conf.write("""server.modules = ("mod_auth", "mod_authn_file", "mod_cgi")
server.port = %d
server.bind = "127.0.0.1"
server.document-root = "%s/www"
server.errorlog = "%s/lighttpd.log"
cgi.assign = (".cgi" => "/bin/sh")
auth.backend = "htdigest"
auth.backend.htdigest.userfile = "%s/htdigest"
auth.require = ("/cgi-bin/" => ("method" => "digest", "realm" => "%s", "require" => "valid-user"))
""" % (port, root, root, root, REALM) + extra_config)
        return subprocess.Popen(["/usr/sbin/lighttpd", "-D", "-f", config], stdout=subprocess.PIPE,
                                stderr=subprocess.STDOUT, text=True)

    return start_on_free_port(start, "lighttpd")


def start_web_frontend(program, root):
    os.makedirs(os.path.join(root, "etc"))
    os.makedirs(os.path.join(root, "var", "auth"))
    with open(os.path.join(root, "etc", "device.conf"), "w") as config:
        config.write("Audio.A0.Enabled=yes\n%s\nAudioOutput.A0.Codec.Rate=8000\n" % LINE)
    with open(os.path.join(root, "var", "auth", "secret.passwd"), "w") as users:
        users.write("1 %s\n" % base64.b64encode(("%s:%s" % (USER, PASSWORD)).encode()).decode())
    return start_on_free_port(
        lambda port: subprocess.Popen([program, "-p", str(port), "-a", "digest"], env=dict(os.environ, CAMERA_ROOT=root),
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True), "web-frontend")


def run_tool(tool, port, password, ha1=False):
    args = tool + (["--ha1"] if ha1 else []) + ["127.0.0.1", str(port), USER, password, URI]
    result = subprocess.run(args, capture_output=True, timeout=120)
    return result.returncode, result.stdout.decode("latin-1")


def curl_status(port, password):
    result = subprocess.run(["curl", "-s", "-o", "/dev/null", "-w", "%{http_code}", "--digest", "-u",
                             "%s:%s" % (USER, password), "http://127.0.0.1:%d%s" % (port, URI)],
                            capture_output=True, text=True, timeout=60)
    return result.stdout


def exercise(name, port, tool):
    code, answer = run_tool(tool, port, PASSWORD)
    check(code == 0 and answer.startswith("HTTP/1.1 200") and LINE in answer,
          "%s: the tool gets the page (exit %d, answer %r)" % (name, code, answer[:200]))
    code, answer = run_tool(tool, port, HA1, ha1=True)
    check(code == 0 and LINE in answer, "%s: the tool gets the page with --ha1 (exit %d)" % (name, code))
    code, answer = run_tool(tool, port, "wrong")
    check(code == 1 and answer == "", "%s: a wrong password gives an empty answer (exit %d)" % (name, code))
    check(curl_status(port, PASSWORD) == "200", "%s: curl --digest gets 200" % name)
    check(curl_status(port, "wrong") == "401", "%s: curl --digest with a wrong password gets 401" % name)


def main():
    web_frontend, tool = sys.argv[1], sys.argv[2:]
    with tempfile.TemporaryDirectory(prefix="cgi") as root:
        servers = [("lighttpd",) + start_lighttpd(os.path.join(root, "l")),
                   ("web-frontend",) + start_web_frontend(web_frontend, os.path.join(root, "w"))]
        try:
            for name, _, port in servers:
                exercise(name, port, tool)
        finally:
            for _, process, _ in servers:
                process.terminate()
                process.wait(timeout=10)
    if failures:
        sys.exit("%d interop checks failed" % len(failures))
    print("all interop checks passed")


if __name__ == "__main__":
    main()
