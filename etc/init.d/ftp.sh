#!/usr/bin/python3
# Uploads the files of an FTP job of the event-action daemon (binary, into the job's
# path on the server, creating missing folders) and answers the daemon.
# Usage: ftp.sh JOBFILE (a camera path). Credentials reach curl on its standard input.
import os
import sys
import urllib.parse

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from job_file import answer, camera_path, curl_quote, entries, read_job, run_curl  # noqa: E402


def main():
    job = read_job(sys.argv[1])
    base = "ftp://%s:%s/" % (job.get("host", ""), job.get("port", "21"))
    folder = urllib.parse.quote(job.get("path", "/").strip("/"))
    url = base + (folder + "/" if folder else "")
    config = ["user = " + curl_quote(job.get("user", "") + ":" + job.get("pass", ""))]
    for name in entries(job.get("uploadFiles", "")):
        config.append("upload-file = " + curl_quote(camera_path(name)))
        config.append("url = " + curl_quote(url))
    mode = ["--ftp-pasv"] if job.get("mode") == "PASV" else ["--ftp-port", "-"]
    if len(config) == 1:
        answer(job, True)
        return
    run_curl(job, config, ["--ftp-create-dirs", "--connect-timeout", "20", "--max-time", "300"] + mode)


if __name__ == "__main__":
    main()
