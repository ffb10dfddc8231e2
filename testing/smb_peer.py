#!/usr/bin/python3
"""A real SMB server (smbd) with a configuration of its own for the share tests.

Usage: smb_peer.py WORKDIR
Serves WORKDIR/share as "share" on 127.0.0.1:445 to the Unix user $PEER_USER with the
SMB password $PEER_PASSWORD, workgroup TESTGROUP. Run it inside a private network
namespace (port 445 is fixed). Prints "READY" once smbd accepts connections and runs
until it is killed (smbd with it)."""

import ctypes
import os
import signal
import socket
import subprocess
import sys
import time

CONFIG = """[global]
  workgroup = TESTGROUP
  server role = standalone server
  map to guest = never
  interfaces = lo
  bind interfaces only = yes
  smb ports = 445
  pid directory = {w}/run
  lock directory = {w}/lock
  state directory = {w}/state
  cache directory = {w}/cache
  private dir = {w}/private
  ncalrpc dir = {w}/ncalrpc
  passdb backend = tdbsam:{w}/private/passdb.tdb
  log file = {w}/smbd.log
  load printers = no
  printing = bsd
  printcap name = /dev/null
  disable spoolss = yes
[share]
  path = {w}/share
  read only = no
  valid users = {user}
"""


def main():
    work = os.path.abspath(sys.argv[1])
    user, password = os.environ["PEER_USER"], os.environ["PEER_PASSWORD"]
    for name in ("run", "lock", "state", "cache", "private", "ncalrpc", "share"):
        os.makedirs(os.path.join(work, name), exist_ok=True)
    config = os.path.join(work, "smb.conf")
    with open(config, "w") as f:
        f.write(CONFIG.format(w=work, user=user))
    subprocess.run(["smbpasswd", "-c", config, "-s", "-a", user],
                   input="%s\n%s\n" % (password, password), text=True, check=True, capture_output=True)
    # smbd ends with this helper, also when the helper is killed.
    libc = ctypes.CDLL(None, use_errno=True)
    smbd = subprocess.Popen(["smbd", "--foreground", "-s", config],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                            preexec_fn=lambda: libc.prctl(1, signal.SIGTERM))  # PR_SET_PDEATHSIG
    signal.signal(signal.SIGTERM, lambda *_: (smbd.terminate(), sys.exit(0)))
    for _ in range(200):
        try:
            socket.create_connection(("127.0.0.1", 445), timeout=1).close()
            break
        except OSError:
            time.sleep(0.1)
    print("READY", flush=True)
    smbd.wait()


if __name__ == "__main__":
    main()
