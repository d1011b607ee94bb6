#!/usr/bin/env bash
# The desktop window under a private X server (Xvfb): the real program on a copy of the demo
# project must show its drawn main window and end cleanly on SIGTERM; then the in-process test
# captures the main window, a dialog and a monitor window from the screen.
# usage: desktop_e2e.sh <kestrel program> <e2e test program>
# With KESTREL_SCREENSHOTS=<dir>, the captures are kept there.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
kestrel=$1
e2e=$2
work=$(mktemp -d)
xvfb=
pid=
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    [ -n "$xvfb" ] && kill "$xvfb" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# -noreset: the window poll below connects and leaves every 0.1 s; without it the server resets
# each time the last client leaves, and a program connecting during a reset is turned away.
Xvfb -displayfd 3 -screen 0 2600x1700x24 -nolisten tcp -noreset 3>"$work/display" 2>"$work/xvfb.log" &
xvfb=$!
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { cat "$work/xvfb.log"; echo "Xvfb did not start"; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"
unset QT_QPA_PLATFORM WAYLAND_DISPLAY

free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}
home="$work/home"
cp -r "$root/examples/demo" "$home"
sed -i "s/port=\"1502\"/port=\"$(free_port)\"/; s/port=\"8080\"/port=\"$(free_port)\"/" \
    "$home/xoproject/ks_opc.xml"
sed -i "s/port=\"9210\"/port=\"$(free_port)\"/" "$home/kestrel.xml"
export KESTREL_SECRET_KEY="$work/secret.key"

"$kestrel" --home "$home" --no-watchdog 2>"$work/kestrel.log" &
pid=$!
shown=
for _ in $(seq 1 300); do
    if xwininfo -root -tree 2>/dev/null | grep -q 'Kestrel OPC'; then shown=1; break; fi
    sleep 0.1
done
[ -n "$shown" ] || { cat "$work/xvfb.log" "$work/kestrel.log"; echo "the main window did not appear"; exit 1; }
sleep 1
import -window root "$work/screen.png"
colours=$(identify -format %k "$work/screen.png")
echo "screen after start: $colours colours"
[ "$colours" -gt 16 ] || { echo "the screen is blank"; exit 1; }
[ -n "${KESTREL_SCREENSHOTS:-}" ] && cp "$work/screen.png" "$KESTREL_SCREENSHOTS/screen.png"
kill -TERM "$pid"
rc=0
wait "$pid" || rc=$?
pid=
[ "$rc" -eq 0 ] || { cat "$work/kestrel.log"; echo "kestrel ended with $rc on SIGTERM"; exit 1; }

# Light theme at 100 %, then a dark theme at 200 %.
QT_QPA_PLATFORM=xcb KESTREL_E2E_VARIANT=light "$e2e"
QT_QPA_PLATFORM=xcb QT_SCALE_FACTOR=2 KESTREL_E2E_THEME=dark KESTREL_E2E_VARIANT=dark_200 "$e2e"
