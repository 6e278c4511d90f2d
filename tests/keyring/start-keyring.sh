#!/bin/sh
# Starts gnome-keyring's Secret Service on the session bus of the test run,
# with a fresh login keyring kept under the build tree, created and unlocked
# with a throw-away password (an empty one creates no keyring). The daemon
# lives until the bus ends.
set -eu
if [ -z "${DBUS_SESSION_BUS_ADDRESS:-}" ]; then
  echo "keyring skipped: no session bus (run under dbus-run-session)"
  exit 77
fi
if ! command -v gnome-keyring-daemon >/dev/null 2>&1; then
  echo "gnome-keyring-daemon is not installed" >&2
  exit 1
fi
data="$1"
rm -rf "$data"
mkdir -p "$data/share"
runtime=$(mktemp -d /tmp/kt-keyring-XXXXXX)
chmod 700 "$runtime"
printf 'keltrove-test' | XDG_DATA_HOME="$data/share" XDG_RUNTIME_DIR="$runtime" \
  gnome-keyring-daemon --unlock --components=secrets >"$data/daemon.out" 2>&1
# Ready once the service name is owned.
i=0
while [ $i -lt 100 ]; do
  if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
      org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
    echo "Secret Service running"
    exit 0
  fi
  i=$((i + 1))
  sleep 0.1
done
echo "the Secret Service did not appear on the session bus" >&2
cat "$data/daemon.out" >&2
exit 1
