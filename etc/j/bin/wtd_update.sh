#!/bin/sh
# Stand-in for the camera's watchdog registration script: records each call.
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$root/var/log"
echo "$*" >> "$root/var/log/watchdog.log"
