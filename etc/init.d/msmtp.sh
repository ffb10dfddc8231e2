#!/usr/bin/python3
# Sends the e-mail of a mail job of the event-action daemon (subject and body from the
# job's text files, or in a server test the texts themselves; the listed files attached)
# to every recipient, and answers the daemon.
# Usage: msmtp.sh JOBFILE (a camera path). Credentials reach curl on its standard input.
import email.message
import email.policy
import email.utils
import mimetypes
import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.realpath(__file__)))
from job_file import answer, camera_path, curl_quote, entries, read_job, run_curl, unescape  # noqa: E402

TEST_EID = "60"


def text_of(job, key):
    value = job.get(key, "")
    if job.get("Eid") == TEST_EID:
        return unescape(value)
    try:
        with open(camera_path(value), encoding="utf-8", errors="replace") as f:
            return f.read()
    except OSError:
        return ""


def build_mail(job, recipients):
    mail = email.message.EmailMessage()
    mail["From"] = job.get("from", "")
    # The job lists To, CC and BCC alike; only the Desc line tells the To entries, so
    # CC and BCC stay in the envelope.
    desc = job.get("Desc", "")
    to = entries(desc[len("Desc="):], ";") if desc.startswith("Desc=") else recipients
    mail["To"] = ", ".join(to)
    mail["Subject"] = text_of(job, "subject").strip()
    mail["Date"] = email.utils.formatdate(localtime=True)
    mail["Message-ID"] = email.utils.make_msgid()
    mail.set_content(text_of(job, "message"))
    for name in entries(job.get("attach", "")):
        with open(camera_path(name), "rb") as f:
            data = f.read()
        kind = (mimetypes.guess_type(name)[0] or "application/octet-stream").split("/")
        mail.add_attachment(data, maintype=kind[0], subtype=kind[1], filename=os.path.basename(name))
    return mail


def main():
    job = read_job(sys.argv[1])
    recipients = entries(job.get("recipients", ""))
    if not recipients:
        answer(job, False, "no recipient")
        return
    try:
        mail = build_mail(job, recipients)
    except OSError as error:
        answer(job, False, "attachment %s" % error.strerror)
        return
    security = job.get("security", "none")
    scheme = "smtps" if security == "SSL" else "smtp"
    config = ["url = " + curl_quote("%s://%s:%s/camera" % (scheme, job.get("host", ""), job.get("port", "25"))),
              "mail-from = " + curl_quote(job.get("from", ""))]
    config += ["mail-rcpt = " + curl_quote(r) for r in recipients]
    if job.get("username"):
        config.append("user = " + curl_quote(job["username"] + ":" + job.get("password", "")))
    options = ["--ssl-reqd"] if security == "TLS" else []
    with tempfile.NamedTemporaryFile(suffix=".eml") as message:
        message.write(mail.as_bytes(policy=email.policy.SMTP))
        message.flush()
        config.append("upload-file = " + curl_quote(message.name))
        run_curl(job, config, ["--max-time", job.get("timeout", "60")] + options)


if __name__ == "__main__":
    main()
