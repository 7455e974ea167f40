#!/usr/bin/env bash
# Installs what is missing, builds, makes the sample data once, and starts the monitor in demo mode
# on the embedded defaults (local service manager, database server on loopback).
set -euo pipefail
cd "$(dirname "$0")"
scripts/setup.sh
scripts/build.sh
BIN="$PWD/${BUILD_DIR:-build}/bin"

export HOURLOOM_APPDATA=${HOURLOOM_APPDATA:-$PWD/demo-appdata}
export HOURLOOM_SCM=${HOURLOOM_SCM:-local}
# The demo looks for database servers on this machine only; set the interfaces to search the LAN.
export HOURLOOM_DISCOVERY_INTERFACES=${HOURLOOM_DISCOVERY_INTERFACES-}
mkdir -p "$HOURLOOM_APPDATA/Hourloom/Sample"
if [ -x "$BIN/hloomctl" ] && "$BIN/hloomctl" --help 2>/dev/null | grep -q make-sample \
   && ! ls "$HOURLOOM_APPDATA/Hourloom/Sample/"*.ff2 >/dev/null 2>&1; then
  "$BIN/hloomctl" make-sample "$HOURLOOM_APPDATA/Hourloom/Sample"
fi

if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$BIN/HLoomServer" demo
fi
echo "No display: showing the status from the command line instead."
echo "For the window, run this under a desktop session, or: xvfb-run -a ./run.sh"
exec "$BIN/hloomctl" --demo status
