#!/usr/bin/env python3
"""The viewer control's CGI client (viewer-cgi-get) and curl --digest against the camera's web
front end stand-in and lighttpd (mod_auth Digest, a CGI script answering the motion keys):
the motion rectangles read and stored, the HA1 taken as the password, a wrong HA1 refused.

usage: viewer_cgi_interop.py WEB_FRONTEND VIEWER_CGI_GET
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "tests"))
import cgi_interop as peers  # noqa: E402  (lighttpd and web-frontend set-up, same user and realm)

GET = "/cgi?Action=GetMDRect&ChannelID=1"
SET = "/cgi?Action=SetMDRect&ChannelID=1&Rect1_left=500&Rect1_top=250&Rect1_right=999&Rect1_bottom=750"
RECORDER = "/cgi-bin/Camera_Alarm.cgi?motion_NVR_tag=get&MorvaneServID=1&ChannelID=1live1"
RECORDER_PAGE = "Rect1_left=40\nRect1_top=30\nRect1_right=200\nRect1_bottom=150\nResWidth=640\nResHeight=480\n"


def control_get(tool, port, path, ha1=peers.HA1):
    result = subprocess.run([tool, "127.0.0.1", str(port), peers.USER, ha1, path], capture_output=True, timeout=120)
    return result.returncode, result.stdout.decode("latin-1")


def curl_get(port, path, password=peers.PASSWORD):
    result = subprocess.run(["curl", "-s", "-w", "\n%{http_code}", "--digest", "-u", "%s:%s" % (peers.USER, password),
                             "http://127.0.0.1:%d%s" % (port, path)], capture_output=True, text=True, timeout=60)
    body, _, status = result.stdout.rpartition("\n")
    return status, body


def body_of(answer):
    return answer.partition("\r\n\r\n")[2]


def check_stand_in(tool, port, root):
    code, answer = control_get(tool, port, GET)
    peers.check(code == 0 and answer.startswith("HTTP/1.1 200") and "ResWidth=320\nResHeight=240\n" in answer
                and "Rect1_left=0\n" in answer, "stand-in: the defaults are read (exit %d, %r)" % (code, answer[:300]))
    code, answer = control_get(tool, port, SET)
    peers.check(code == 0 and answer.startswith("HTTP/1.1 200"), "stand-in: SetMDRect is answered (exit %d)" % code)
    stored = open(os.path.join(root, "var", "motion", "ch1")).read() if os.path.exists(
        os.path.join(root, "var", "motion", "ch1")) else ""
    peers.check("Rect1_left=500\nRect1_top=250\nRect1_right=999\nRect1_bottom=750\n" in stored,
                "stand-in: the rectangle is stored (%r)" % stored)
    status, body = curl_get(port, GET)
    code, answer = control_get(tool, port, GET)
    peers.check(status == "200" and body == body_of(answer) and "Rect1_left=500\n" in body,
                "stand-in: curl and the control read the same stored page (%s %r / %r)" % (status, body, answer))
    code, answer = control_get(tool, port, GET, ha1=peers.HA1[::-1])
    peers.check(code == 1 and answer == "", "stand-in: a wrong HA1 gives an empty answer (exit %d)" % code)
    peers.check(curl_get(port, GET, "wrong")[0] == "401", "stand-in: curl with a wrong password gets 401")


def check_lighttpd(tool, port):
    code, answer = control_get(tool, port, RECORDER)
    peers.check(code == 0 and answer.startswith("HTTP/1.1 200") and body_of(answer) == RECORDER_PAGE,
                "lighttpd: the recorder's motion page is read (exit %d, %r)" % (code, answer[:300]))
    status, body = curl_get(port, RECORDER)
    peers.check(status == "200" and body == RECORDER_PAGE, "lighttpd: curl --digest reads the same page (%s)" % status)
    code, answer = control_get(tool, port, RECORDER, ha1="0" * 32)
    peers.check(code == 1 and answer == "", "lighttpd: a wrong HA1 gives an empty answer (exit %d)" % code)


def main():
    web_frontend, tool = sys.argv[1], sys.argv[2]
    with tempfile.TemporaryDirectory(prefix="vcgi") as root:
        lighttpd, lighttpd_port = peers.start_lighttpd(os.path.join(root, "l"))
        with open(os.path.join(root, "l", "www", "cgi-bin", "Camera_Alarm.cgi"), "w") as page:
            page.write('printf "Content-Type: text/plain\\r\\nContent-Length: %d\\r\\n\\r\\n%s"\n'
                       % (len(RECORDER_PAGE), RECORDER_PAGE.replace("\n", "\\n")))
        stand_in_root = os.path.join(root, "w")
        frontend, frontend_port = peers.start_web_frontend(web_frontend, stand_in_root)
        try:
            check_stand_in(tool, frontend_port, stand_in_root)
            check_lighttpd(tool, lighttpd_port)
        finally:
            for process in (lighttpd, frontend):
                process.terminate()
                process.wait(timeout=10)
    if peers.failures:
        sys.exit("%d interop checks failed" % len(peers.failures))
    print("all interop checks passed")


if __name__ == "__main__":
    main()
