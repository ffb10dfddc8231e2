"""Shared by the helper scripts: reading a job file of the event-action daemon and
answering it with "ACTION: SERVER_RETURN" on the daemon's socket.

A job file holds one key=value line per item. Quoted values ("...") carry a backslash
before each of " \\ $ and `; the NUL padding of fixed-size files and lines that are not
key=value are skipped. Paths in jobs are camera paths: $CAMERA_ROOT goes in front of
them to open a file."""

import os
import socket
import subprocess


def camera_path(path):
    return os.environ.get("CAMERA_ROOT", "").rstrip("/") + path


def unescape(text):
    out, escaped = [], False
    for c in text:
        if escaped or c != "\\":
            out.append(c)
            escaped = False
        else:
            escaped = True
    return "".join(out)


def read_job(path):
    with open(camera_path(path), "rb") as f:
        data = f.read().replace(b"\0", b"")
    job = {}
    for line in data.decode("utf-8", "replace").split("\n"):
        key, sep, value = line.partition("=")
        if not sep or not key:
            continue
        if len(value) >= 2 and value[0] == '"' and value[-1] == '"':
            value = unescape(value[1:-1])
        job.setdefault(key, value)
    return job


def entries(value, separator=","):
    return [e for e in value.split(separator) if e]


def answer(job, ok, reason=""):
    """One SERVER_RETURN in one write: the job's Desc value on success, the reason else."""
    head = "ACTION: SERVER_RETURN Eid=%s,Aid=%s," % (job.get("Eid", ""), job.get("Aid", ""))
    if ok:
        text = head + "Return=Success," + job.get("Desc", "")
    else:
        text = head + "Return=Fail,Desc=" + reason.replace(",", ";")
    with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
        s.settimeout(10)
        s.connect(camera_path(job.get("SCK", "/tmp/iaction.sck")))
        s.send(text.encode())


def curl_quote(value):
    """A value for curl's configuration: in double quotes, \\ and " escaped."""
    return '"' + value.replace("\\", "\\\\").replace('"', '\\"') + '"'


def run_curl(job, config, options):
    """Runs curl with `config` lines on its standard input (so no credential shows on a
    command line) and answers the job with the outcome."""
    run = subprocess.run(["curl", "--config", "-", "--silent", "--show-error"] + options,
                         input="\n".join(config) + "\n", text=True, capture_output=True)
    if run.returncode == 0:
        answer(job, True)
    else:
        lines = run.stderr.strip().splitlines()
        answer(job, False, "curl %d %s" % (run.returncode, lines[-1] if lines else ""))
