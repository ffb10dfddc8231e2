#!/bin/sh
# Stand-in for the camera's wireless network script: records each call.
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$root/var/log"
echo "$*" >> "$root/var/log/networking-ra0.log"
