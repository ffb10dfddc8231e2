#!/usr/bin/python3
# Tests a network share for the event-action daemon: lists //IPAddress/Path with the
# job's user, password and workgroup, and answers the daemon.
# Usage: cifs_test.sh JOBFILE (a camera path). Credentials reach smbclient in an
# authentication file readable by this user only, removed afterwards.
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from job_file import answer, read_job  # noqa: E402


def main():
    job = read_job(sys.argv[1])
    share = "//%s/%s" % (job.get("IPAddress", ""), job.get("Path", "").strip("/"))
    fd, auth = tempfile.mkstemp(prefix="cifs-auth.")
    try:
        with os.fdopen(fd, "w") as f:
            f.write("username = %s\npassword = %s\n" % (job.get("UserName", ""), job.get("Password", "")))
            if job.get("Workgroup"):
                f.write("domain = %s\n" % job["Workgroup"])
        run = subprocess.run(["smbclient", share, "-A", auth, "-c", "ls", "-t", "20"],
                             capture_output=True, text=True, stdin=subprocess.DEVNULL)
    finally:
        os.unlink(auth)
    if run.returncode == 0:
        answer(job, True)
    else:
        lines = (run.stdout + run.stderr).strip().splitlines()
        answer(job, False, "smbclient %d %s" % (run.returncode, lines[-1] if lines else ""))


if __name__ == "__main__":
    main()
