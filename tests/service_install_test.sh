#!/usr/bin/env bash
# The service as the package installs it, checked without a running systemd:
#  1. the unit's hardening, by systemd-analyze's offline review (the exposure level is printed);
#  2. the machine key as the package's install script makes it (root:GROUP, 0750 and 0640), kept
#     on a second run (an upgrade);
#  3. a device password protected and read as the service's user, with the unit's environment
#     and umask; a user outside the group can neither read the key nor make another one;
#  4. the gateway started as the unit starts it (its user, environment and arguments): a device
#     whose password was protected under the key connects; as a user who cannot read the key the
#     device does not connect and the log says why.
# Parts 2-4 need root and setpriv; without them they are skipped (exit 77 when nothing ran).
# The user and group kestrel do not exist on a build machine: nobody:nogroup stand in, and
# daemon:daemon is the user outside the group.
# usage: service_install_test.sh UNIT POSTINST SECRET_TOOL KESTREL SOURCE_DIR
set -euo pipefail
unit=$1 postinst=$2 tool=$3 kestrel=$4 src=$5
fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# 1. Hardening.
limit=2.0
review=$(systemd-analyze security --offline=true "$unit" 2>&1) || true
score=$(sed -n 's/.*Overall exposure level for [^:]*: \([0-9.]*\).*/\1/p' <<<"$review")
[ -n "$score" ] || fail "systemd-analyze gave no exposure level: $review"
echo "systemd-analyze security --offline=true: exposure level $score (limit $limit)"
awk -v s="$score" -v l="$limit" 'BEGIN { exit !(s < l) }' || fail "exposure $score >= $limit"

if [ "$(id -u)" != 0 ] || ! command -v setpriv >/dev/null; then
    echo "SKIP: the key and the service's user need root and setpriv"
    exit 0
fi

work=$(mktemp -d)
gateway_pid=
cleanup() {
    [ -z "$gateway_pid" ] || kill -KILL "$gateway_pid" 2>/dev/null || true
    [ -n "${KEEP_WORK:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
chmod 0755 "$work"
user=nobody group=nogroup other=daemon

# 2. The key, by the install script's own function.
eval "$(sed -n '/^# BEGIN make_secret_key/,/^# END make_secret_key/p' "$postinst")"
etc=$work/etc/kestrel
mkdir -p "$work/etc"
make_secret_key "$etc" "$group"
[ "$(stat -c '%a %U %G' "$etc")" = "750 root $group" ] || fail "directory: $(stat -c '%a %U %G' "$etc")"
[ "$(stat -c '%a %U %G %s' "$etc/secret.key")" = "640 root $group 32" ] ||
    fail "key: $(stat -c '%a %U %G %s' "$etc/secret.key")"
sum=$(sha256sum <"$etc/secret.key")
chmod 0700 "$etc"  # an upgrade puts the directory right and keeps the key
make_secret_key "$etc" "$group"
[ "$(sha256sum <"$etc/secret.key")" = "$sum" ] || fail "an upgrade replaced the key"
[ "$(stat -c '%a' "$etc")" = 750 ] || fail "an upgrade left the directory $(stat -c '%a' "$etc")"
[ -z "$(find "$etc" -name '.secret.key.*')" ] || fail "a temporary key file was left"

# 3. The unit's environment, with its paths under the work directory.
mapfile -t unit_env < <(sed -n 's/^Environment=//p' "$unit" |
    sed "s|/etc/kestrel|$etc|g; s|/run/kestrel|$work/run-@who@|g")
unit_umask=$(sed -n 's/^UMask=//p' "$unit")
[ -n "$unit_umask" ] || fail "the unit sets no UMask"
# prepare USER GROUP: the unit's runtime directory for the user, and in run_as the command prefix
# that runs a program as the unit would for that user (umask aside).
prepare() {
    mkdir -p "$work/run-$1"
    chown "$1:$2" "$work/run-$1"
    chmod 0700 "$work/run-$1"
    run_as=(setpriv --reuid="$1" --regid="$2" --clear-groups
        env -i PATH=/usr/bin:/bin LC_ALL=C.UTF-8 "${unit_env[@]//@who@/$1}")
}
# as USER GROUP COMMAND...
as() {
    prepare "$1" "$2"
    shift 2
    (umask "$unit_umask" && exec "${run_as[@]}" "$@")
}
stored=$(printf 'pa55 w0rd' | as "$user" "$group" "$tool" protect) || fail "protect as $user"
[[ $stored == ENC1:* ]] || fail "not protected: $stored"
[ "$(printf '%s' "$stored" | as "$user" "$group" "$tool" unprotect)" = 'pa55 w0rd' ] ||
    fail "round trip as $user"
[ "$(printf '%s' "$stored" | KESTREL_SECRET_KEY=$etc/secret.key "$tool" unprotect)" = 'pa55 w0rd' ] ||
    fail "root reads what the service stored"
if printf '%s' "$stored" | as "$other" "$other" "$tool" unprotect 2>/dev/null; then
    fail "$other read the key"
fi
if printf 'x' | as "$other" "$other" "$tool" protect >/dev/null 2>&1; then
    fail "$other protected a secret"
fi
[ "$(sha256sum <"$etc/secret.key")" = "$sum" ] || fail "the key changed"

# 4. The gateway as the unit runs it, on the demo with a password protected under the key.
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
# run_gateway USER GROUP TEXT: starts the gateway for USER on a fresh home, waits for TEXT in its
# log, then stops it with SIGTERM; its log is in $work/USER.log.
run_gateway() {
    local u=$1 g=$2 text=$3 home=$work/home-$1
    cp -r "$src/examples/demo" "$home"
    sed -i "s|port=\"1502\"|port=\"$(free_port)\"|; s|port=\"8080\"|port=\"$(free_port)\"|" \
        "$home/xoproject/ks_opc.xml"
    sed -i 's|port="9210"|port="0"|' "$home/kestrel.xml"
    # The run model reads the device's settings from its point table: credentials in use
    # (diff_user 1) and the stored password, written where the demo has 0 and three empty texts.
    python3 - "$home/xoproject/Demo/db.oix" "$stored" <<'PY'
import struct, sys
path, stored = sys.argv[1], sys.argv[2].encode()
data = open(path, "rb").read()
tail = struct.pack("<H", 13) + b"Kestrel.Sim.1"
old = struct.pack("<iHHH", 0, 0, 0, 0) + tail
new = struct.pack("<iHH", 1, 0, len(stored)) + stored + struct.pack("<H", 0) + tail
assert data.count(old) == 1, "the demo's device record changed"
open(path, "wb").write(data.replace(old, new))
PY
    chown -R "$u:$g" "$home"
    chmod 0750 "$home"
    local args=("${exec_start[@]:1}")
    args=("${args[@]//\/var\/lib\/kestrel/$home}")
    prepare "$u" "$g"
    (umask "$unit_umask" && exec "${run_as[@]}" "$kestrel" "${args[@]}") 2>"$work/$u.log" &
    gateway_pid=$!
    local i
    for i in $(seq 1 300); do
        grep -qF "$text" "$work/$u.log" && break
        kill -0 "$gateway_pid" 2>/dev/null || break
        sleep 0.1
    done
    kill -TERM "$gateway_pid" 2>/dev/null || true
    local rc=0
    wait "$gateway_pid" || rc=$?
    gateway_pid=
    grep -qF "$text" "$work/$u.log" || fail "no \"$text\" as $u: $(tail -n 20 "$work/$u.log")"
    [ "$rc" = 0 ] || fail "the gateway as $u exited $rc"
}
run_gateway "$user" "$group" "Connect Completed."
! grep -q "cannot be read" "$work/$user.log" || fail "the service could not read the password"
run_gateway "$other" "$other" "the stored password cannot be read on this machine"
! grep -q "Connect Completed." "$work/$other.log" || fail "connected without the password"
echo "service install check passed"
