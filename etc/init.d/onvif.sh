#!/bin/sh
# Stand-in for the camera's ONVIF service script: records each call.
root=$(cd "$(dirname "$0")/../.." && pwd)
mkdir -p "$root/var/log"
echo "$*" >> "$root/var/log/onvif.log"
