#!/usr/bin/env bash
# The packaged user unit under a real systemd, as a new user runs it: the
# .deb installed, a first start in a console, then systemctl --user. systemd
# boots as PID 1 of private namespaces (tests/systemd/machine.sh); the test
# workspace listens on the machine's own loopback. Needs root, the Debian
# package (tools/package.sh) and the native build.
#
#   bash tests/systemd/user_unit_test.sh
# Each check prints a line; the first that fails prints the manager's own
# lines for the unit and ends the test with status 1.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
source tests/systemd/machine.sh

deb=$(ls "$root"/build-pkg/out/velquor-signer_*_amd64.deb 2>/dev/null | head -1)
workspace_bin=$root/build/tools/workspace/velquor-workspace
shim=$root/build/tests/velquor_test_pkcs11.so
softhsm=/usr/lib/softhsm/libsofthsm2.so
[[ $(id -u) == 0 ]] || { echo "unit: needs root (systemd in namespaces of its own)" >&2; exit 1; }
for f in "$deb" "$workspace_bin" "$shim" "$softhsm"; do
  [[ -f $f ]] || { echo "unit: $f is missing: build it first (tools/test.sh makes it)" >&2; exit 1; }
done

# Made before the machine starts: its root is an overlay of this one, and
# its /tmp is its own.
scratch=$root/build-systemd
rm -rf "$scratch"
mkdir -p "$scratch"
chmod 755 "$scratch"
mkdir -p "$scratch/pki" "$scratch/renewed"
"$workspace_bin" pki "$scratch/pki" >/dev/null
"$workspace_bin" pki "$scratch/renewed" >/dev/null  # its seal is the renewal
chmod -R a+rX "$scratch"
ws_pid=
cleanup() {
  [[ -n $ws_pid ]] && kill "$ws_pid" 2>/dev/null
  machine_stop
  rm -rf "$scratch"
}
trap cleanup EXIT

home=/home/$machine_user
port=8443
address=https://localhost:$port
access_key=unit-access-key-$RANDOM$RANDOM

say() { echo "unit: $*"; }
fail() {
  echo "unit: FAILED: $*" >&2
  if [[ -n $machine_pid1 ]]; then
    echo "--- the unit, as its manager shows it" >&2
    as_user systemctl --user status velquor-signer --no-pager -l >&2 || true
    echo "--- the user manager's lines for the unit" >&2
    inside journalctl --no-pager -o short-monotonic "_SYSTEMD_UNIT=user@$machine_uid.service" 2>/dev/null |
      grep -F velquor-signer.service | grep -v -e 'Got message type' -e 'Sent message type' | tail -40 >&2 || true
    echo "--- the program's lines" >&2
    as_user journalctl --user --no-pager -u velquor-signer -n 40 -o short-monotonic >&2 || true
  fi
  exit 1
}
show() { as_user systemctl --user show velquor-signer -p "$1" --value; }

# The test workspace on the machine's loopback with $1 documents pending; it
# ends by itself, with status 0, once every one is signed and verified.
serve() {
  rm -f "$scratch/port"
  nsenter -t "$machine_pid1" -n -- "$workspace_bin" serve --tls "$scratch/pki/server.pem" "$scratch/pki/server.key" \
    --token "$access_key" --pending "$1" --port "$port" --port-file "$scratch/port" --until-signed "${2:-60}" \
    >>"$scratch/workspace.log" 2>&1 &
  ws_pid=$!
  for _ in $(seq 100); do [[ -s $scratch/port ]] && return 0; sleep 0.1; done
  fail "the workspace did not start: $(cat "$scratch/workspace.log")"
}
signed() {
  local pid=$ws_pid
  ws_pid=
  wait "$pid" || fail "${1:-the documents} were not all signed and verified: $(tail -2 "$scratch/workspace.log")"
}
user_file() {  # PATH MODE, content on standard input
  as_user sh -c "umask 077; mkdir -p \"\$(dirname '$1')\"; cat >'$1'; chmod $2 '$1'"
}
dropin() {  # NAME, content on standard input
  user_file "$home/.config/systemd/user/velquor-signer.service.d/$1.conf" 600
  as_user systemctl --user daemon-reload
}
undrop() {
  as_user rm -f "$home/.config/systemd/user/velquor-signer.service.d/$1.conf"
  as_user systemctl --user daemon-reload
}
# How many times the counting test module saw a user login.
logins() { inside sh -c "grep -c '^C_Login 1\$' '$home/.local/share/Velquor/calls' 2>/dev/null || true"; }
# Whether the user manager logged a line with this text (its debug lines
# reach the journal a moment later).
manager_said() {
  for _ in $(seq 100); do
    # Read whole first: grep -q ending the pipe early would fail it (pipefail).
    grep -q -- "$1" <<<"$(inside journalctl --no-pager -o cat "_SYSTEMD_UNIT=user@$machine_uid.service" 2>/dev/null)" &&
      return 0
    sleep 0.1
  done
  return 1
}
until_state() {  # STATE SECONDS
  for _ in $(seq $(($2 * 10))); do [[ $(show ActiveState) == "$1" ]] && return 0; sleep 0.1; done
  return 1
}

t0=$(date +%s)
# The repository (the package, the PKI, the test module) is seen inside as it
# is here, wherever the clone is.
machine_start "$scratch" "$root"
say "systemd $(inside systemctl --version | head -1 | cut -d' ' -f2) is PID 1 of private namespaces"
inside dpkg -i "$deb" >/dev/null
inside install -m 644 "$scratch/pki/ca.pem" /usr/local/share/ca-certificates/velquor-test.crt
inside update-ca-certificates >/dev/null 2>&1
machine_user_add
say "the package installed; $machine_user has a user manager (linger)"
inside install -o "$machine_user" -g "$machine_user" -m 600 "$scratch/pki/seal.pem" "$scratch/pki/seal.key" "$home/"
# Where the unit sees it: its /tmp is its own, and a clone may be under /tmp.
inside install -D -m 644 "$shim" /usr/local/lib/velquor-test/velquor_test_pkcs11.so
unit_shim=/usr/local/lib/velquor-test/velquor_test_pkcs11.so

# A first start in a console remembers the address and the key.
serve 2
printf '%s\n%s\n' "$address" "$access_key" |
  as_user /usr/bin/velquor-signer -cert-file "$home/seal.pem" -key-file "$home/seal.key" -every 200ms \
    >"$scratch/console.log" 2>&1 &
console=$!
signed "the console run's documents"
inside pkill -INT -x velquor-signer || true
wait "$console" || fail "the console run did not end well: $(cat "$scratch/console.log")"
say "the console run signed and remembered the workspace"

user_file "$home/.config/Velquor/signer.env" 600 <<EOF
VELQUOR_SIGNER_OPTIONS=-cert-file $home/seal.pem -key-file $home/seal.key -every 200ms
EOF
as_user systemctl --user log-level debug

# Type=notify: activating until READY=1, running after it.
serve 3
as_user systemctl --user enable --now velquor-signer 2>/dev/null || fail "systemctl --user enable --now"
[[ $(show ActiveState)/$(show SubState) == active/running ]] || fail "not active (running) after start"
signed "the unit's documents"
manager_lines=$(inside journalctl --no-pager -o cat "_SYSTEMD_UNIT=user@$machine_uid.service" 2>/dev/null)
ready_at=$(grep -n 'velquor-signer.service: Got notification message from PID .*READY=1' <<<"$manager_lines" | head -1 | cut -d: -f1)
running_at=$(grep -n 'velquor-signer.service: Changed start -> running' <<<"$manager_lines" | head -1 | cut -d: -f1)
[[ -n $ready_at && -n $running_at && $ready_at -lt $running_at ]] || fail "READY=1 did not come before running"
# What it is doing, in words (the workspace has ended by now: the last turn
# may say so).
status_text=$(show StatusText)
[[ $status_text == connected* || $status_text == "the last pass signed"* ]] || fail "Status: says '$status_text'"
grep -qF "Status: \"$status_text\"" <<<"$(as_user systemctl --user status velquor-signer --no-pager)" ||
  fail "no Status: line"
say "Type=notify: READY=1, then running; Status: $status_text; 3 documents signed and verified"

# The sandbox, as the unit's comments say.
pid=$(show MainPID)
status=$(inside cat "/proc/$pid/status")
grep -q '^NoNewPrivs:\s*1' <<<"$status" || fail "NoNewPrivs is not set"
grep -q '^Seccomp:\s*2' <<<"$status" || fail "no seccomp filter"
read -r inner outer count < <(inside cat "/proc/$pid/uid_map")
[[ $inner == "$machine_uid" && $outer == "$machine_uid" && $count == 1 ]] || fail "not a user namespace of its own: $inner $outer $count"
mounts=$(inside findmnt -N "$pid" -rn -o TARGET,OPTIONS)
# The options of the mount a path is on, as the program sees it: the
# longest mount point that holds it, the last mounted there.
opts() {
  awk -v p="$1" '{ t = $1; if ((p == t || index(p, t == "/" ? "/" : t "/") == 1) && length(t) >= best) { best = length(t); o = $2 } } END { print o }' <<<"$mounts"
}
for ro in /etc "$home" /usr; do
  [[ $(opts "$ro") == ro,* ]] || fail "$ro is not read-only for the program: $(opts "$ro")"
done
for rw in "$home/.config/Velquor" "$home/.local/share/Velquor"; do
  [[ $(opts "$rw") == rw,* ]] || fail "$rw is not writable for the program"
done
[[ $(inside stat -L -c %d:%i "/proc/$pid/root/tmp") != $(inside stat -c %d:%i /tmp) ]] || fail "/tmp is not private"
exposure=$(as_user systemd-analyze --user security velquor-signer 2>/dev/null | grep -o 'Overall exposure level.*' || true)
say "the sandbox: NoNewPrivs, seccomp, a user namespace of its own, /etc, /usr and the home folder read-only, the Velquor folders writable, /tmp private; ${exposure:-no exposure level}"

# A stop: within TimeoutStopSec, STOPPING=1, status 0, no restart.
start_ns=$(date +%s%N)
as_user systemctl --user stop velquor-signer
stop_ms=$((($(date +%s%N) - start_ns) / 1000000))
((stop_ms < 10000)) || fail "the stop took $stop_ms ms"
[[ $(show ExecMainStatus) == 0 && $(show Result) == success && $(show NRestarts) == 0 ]] ||
  fail "the stop ended with status $(show ExecMainStatus), result $(show Result), $(show NRestarts) restarts"
manager_said 'velquor-signer.service: Got notification message from PID .*STOPPING=1' || fail "no STOPPING=1"
say "stopped in $stop_ms ms, STOPPING=1, status 0, no restart"
as_user systemctl --user log-level info  # the manager's debug lines were for the two above

# A key the workspace refuses for a while (a proxy or a deployment answering
# 401): the unit stays active, says so in Status:, and keeps the key.
rm -f "$scratch/port"
nsenter -t "$machine_pid1" -n -- "$workspace_bin" serve --tls "$scratch/pki/server.pem" "$scratch/pki/server.key" \
  --token "not-the-key" --pending 1 --port "$port" --port-file "$scratch/port" --until-signed 20 \
  >>"$scratch/workspace.log" 2>&1 &
refusing=$!
for _ in $(seq 100); do [[ -s $scratch/port ]] && break; sleep 0.1; done
as_user systemctl --user start velquor-signer || fail "systemctl --user start"
for _ in $(seq 200); do [[ $(show StatusText) == "Velquor refused the key"* ]] && break; sleep 0.1; done
[[ $(show StatusText) == "Velquor refused the key"*"looking again every 10 minutes" ]] ||
  fail "Status: says '$(show StatusText)' after a refusal"
wait "$refusing" || true  # 20 s of refusals
[[ $(show ActiveState)/$(show SubState) == active/running && $(show NRestarts) == 0 ]] ||
  fail "the unit did not stay up through 20 s of refusals: $(show ActiveState)/$(show SubState)"
grep -q '"token": "protected:' <<<"$(inside cat "$home/.config/Velquor/signer.json")" ||
  fail "the refused key was taken out of the settings"
as_user systemctl --user stop velquor-signer
say "a refused key for 20 s: the unit stays active, Status: says what to do, the key is kept"

# Renewed key files taken up by systemctl --user reload: the same process
# registers the new certificate, whose signatures the workspace (started
# afresh, so it knows no certificate until the program registers one)
# verifies; RELOADING=1, then READY=1.
as_user systemctl --user log-level debug
serve 1
as_user systemctl --user start velquor-signer || fail "systemctl --user start"
signed "the document before the renewal"
before=$(show MainPID)
serve 1
inside install -o "$machine_user" -g "$machine_user" -m 600 "$scratch/renewed/seal.pem" "$home/seal.pem"
inside install -o "$machine_user" -g "$machine_user" -m 600 "$scratch/renewed/seal.key" "$home/seal.key"
as_user systemctl --user reload velquor-signer || fail "systemctl --user reload"
signed "the document after the renewal"
[[ $(show MainPID) == "$before" && $(show NRestarts) == 0 && $(show ActiveState)/$(show SubState) == active/running ]] ||
  fail "the reload was not taken in place: $(show ActiveState)/$(show SubState), $(show NRestarts) restarts"
manager_said 'velquor-signer.service: Got notification message from PID .*RELOADING=1' || fail "no RELOADING=1"
as_user systemctl --user stop velquor-signer
as_user systemctl --user log-level info
say "systemctl --user reload: the renewed key files registered and signing in the same process, RELOADING=1"

# The watchdog at the unit's pace: under WatchdogSec=2s and -every 30s a
# healthy program says WATCHDOG=1 each second (half the period), so it lives
# on between its passes.
dropin watchdog <<EOF
[Service]
WatchdogSec=2s
ExecStart=
ExecStart=/usr/bin/velquor-signer -cert-file $home/seal.pem -key-file $home/seal.key -every 30s
EOF
serve 1
as_user systemctl --user start velquor-signer || fail "systemctl --user start"
signed "the paced watchdog's document"
healthy=$(show MainPID)
sleep 10
[[ $(show ActiveState)/$(show SubState) == active/running && $(show MainPID) == "$healthy" && $(show NRestarts) == 0 ]] ||
  fail "a healthy program under a 2 s watchdog and -every 30s was ended: $(show ActiveState)/$(show SubState), $(show NRestarts) restarts"
as_user systemctl --user stop velquor-signer
undrop watchdog
say "a 2 s watchdog and -every 30s: alive 10 s past its pass, no restart"

# The watchdog: a program that stops answering is ended and started again.
dropin watchdog <<'EOF'
[Service]
WatchdogSec=2s
RestartSec=1s
EOF
serve 1
as_user systemctl --user start velquor-signer || fail "systemctl --user start"
signed "the first watchdog document"
first=$(show MainPID)
inside kill -STOP "$first"
for _ in $(seq 300); do [[ $(show NRestarts) -ge 1 && $(show MainPID) != "$first" && $(show SubState) == running ]] && break; sleep 0.1; done
[[ $(show NRestarts) -ge 1 ]] || fail "the watchdog did not restart the stopped program"
serve 1
signed "the document after the watchdog's restart"
as_user systemctl --user stop velquor-signer
undrop watchdog
as_user systemctl --user reset-failed velquor-signer 2>/dev/null || true
say "the watchdog ended the stopped program (SIGSTOP), started it again, and the new one signed"

# A token in the user's own SoftHSM2 folder, which the sandbox keeps
# read-only: the token cannot record a failed login, so only the program's
# own record stands between a wrong PIN and the next start. The counting test
# module sits before SoftHSM2 so the logins can be counted.
token_setup() {  # LABEL SUBJECT-FILE-PREFIX
  as_user softhsm2-util --init-token --free --label "$1" --pin 1234 --so-pin 99999999 >/dev/null
  as_user sh -c "openssl pkcs8 -topk8 -nocrypt -in '$home/seal.key' -out '$home/seal.pk8' &&
    softhsm2-util --import '$home/seal.pk8' --token '$1' --label seal --id 01 --pin 1234 >/dev/null &&
    openssl x509 -in '$home/seal.pem' -outform der -out '$home/seal.der' &&
    pkcs11-tool --module $softhsm --token-label '$1' --login --pin 1234 --write-object '$home/seal.der' \
      --type cert --id 01 --label seal >/dev/null 2>&1 && rm -f '$home/seal.pk8' '$home/seal.der'"
}
user_file "$home/.config/softhsm2/softhsm2.conf" 600 <<EOF
directories.tokendir = $home/.local/share/softhsm/tokens
objectstore.backend = file
EOF
as_user mkdir -p "$home/.local/share/softhsm/tokens"
token_setup "Seal Token"
user_file "$home/.config/Velquor/signer.env" 600 <<EOF
VELQUOR_SIGNER_OPTIONS=-cert demo -every 200ms
EOF
dropin counting <<EOF
[Service]
Environment=VELQUOR_SIGNER_PKCS11_MODULE=$unit_shim VELQUOR_TEST_PKCS11_TARGET=$softhsm
Environment=VELQUOR_TEST_PKCS11_LOG=$home/.local/share/Velquor/calls
EOF

credential_case() {  # HOW (LoadCredential|SetCredential) PIN RIGHT
  local how=$1 pin=$2 right=$3
  if [[ $how == LoadCredential ]]; then
    printf '%s\n' "$pin" | user_file "$home/.config/Velquor/pin" 600
    printf '[Service]\nLoadCredential=velquor-signer.pin:%s/.config/Velquor/pin\n' "$home" | dropin credential
  else
    printf '[Service]\nSetCredential=velquor-signer.pin:%s\n' "$pin" | dropin credential
  fi
  as_user rm -f "$home/.local/share/Velquor/calls"
  if [[ $right == yes ]]; then
    serve 1
    as_user systemctl --user start velquor-signer || fail "systemctl --user start"
    signed "the document signed with the PIN from $how="
    as_user systemctl --user stop velquor-signer
    [[ $(logins) == 1 ]] || fail "$how=: $(logins) logins for one right PIN"
    say "$how=: the right PIN logs in once and signs"
    return
  fi
  local n
  for n in 1 2 3; do
    serve 1 20
    as_user systemctl --user start velquor-signer 2>/dev/null || true
    until_state failed 20 || fail "$how=, start $n: the wrong PIN did not end the run ($(show ActiveState))"
    [[ $(show ExecMainStatus) == 1 && $(show NRestarts) == 0 ]] ||
      fail "$how=, start $n: status $(show ExecMainStatus), $(show NRestarts) restarts"
    as_user systemctl --user reset-failed velquor-signer
    kill "$ws_pid" 2>/dev/null || true
    wait "$ws_pid" 2>/dev/null || true
    ws_pid=
  done
  [[ $(logins) == 1 ]] || fail "$how=: the wrong PIN went to the token $(logins) times in 3 starts"
  say "$how=: a wrong PIN ends the run with status 1 and no restart, and is sent once in 3 starts"
}
credential_case LoadCredential 1234 yes
credential_case LoadCredential wrong-pin-one no
credential_case SetCredential 1234 yes
credential_case SetCredential wrong-pin-two no
lines=$(inside cat "$home/.local/share/Velquor/pin-refusals")
[[ $(grep -c '^v2 ' <<<"$lines") == 2 ]] || fail "the refusal record holds: $lines"
[[ $lines != *wrong-pin* ]] || fail "the refusal record holds a PIN"
say "the refusal record: one line for each wrong PIN, neither PIN in it"
undrop credential

# A token made after the start, while the unit waits for it, through the
# system's own p11-kit proxy as users have it: the quiet module is started
# again (at most once a minute) and shows it.
undrop counting
printf '[Service]\nSetCredential=velquor-signer.pin:1234\n' | dropin credential
user_file "$home/.config/Velquor/signer.env" 600 <<EOF
VELQUOR_SIGNER_OPTIONS=-cert demo -every 500ms
EOF
as_user sh -c "rm -rf '$home/.local/share/softhsm/tokens'/*"
as_user systemctl --user start velquor-signer || fail "systemctl --user start"
for _ in $(seq 100); do [[ $(show StatusText) == "waiting for the token"* ]] && break; sleep 0.1; done
[[ $(show StatusText) == "waiting for the token"* ]] || fail "not waiting for the token: $(show StatusText)"
token_setup "Late Token"
made=$(date +%s)
serve 1 240
# The credential's PIN was taken by the first token: the late one, though
# it shows the same certificate, gets nothing from it (it is another token), until the line that
# gives the PIN to the first goes from the record (as README says).
held_by_first() { as_user journalctl --user --no-pager -u velquor-signer -o cat | grep -qF 'belongs to token \"Seal Token\"'; }
for _ in $(seq 1200); do held_by_first && break; sleep 0.1; done
held_by_first || fail "the late token was not told that the PIN is the first token's"
as_user sed -i '/^v2-holder /d' "$home/.local/share/Velquor/pin-refusals"
say "the late token got nothing from the credential while the first token held its PIN"
signed "the document for the token made after the start"
say "a token made $(($(date +%s) - made)) s before its first signature, after the unit started waiting for it, was found"
as_user systemctl --user stop velquor-signer

# The journal's priorities follow the program's levels (its lines reach the
# user's journal file a moment later).
for _ in $(seq 100); do
  program_lines=$(as_user journalctl --user --no-pager -u velquor-signer -o export)
  [[ $program_lines == *level=WARN* && $program_lines == *level=ERROR* ]] && break
  sleep 0.1
done
prio_of() { awk -v want="$1" 'BEGIN { RS = ""; FS = "\n" } { p = ""; m = 0; for (i = 1; i <= NF; i++) { if ($i ~ /^PRIORITY=/) p = substr($i, 10); if (index($i, "MESSAGE=") == 1 && index($i, want)) m = 1 } if (m) print p }' <<<"$program_lines" | sort -u | paste -sd, -; }
[[ $(prio_of 'level=ERROR') == 3 ]] || fail "ERROR lines at priority $(prio_of 'level=ERROR')"
[[ $(prio_of 'level=WARN') == 4 ]] || fail "WARN lines at priority $(prio_of 'level=WARN')"
[[ $(prio_of 'level=INFO') == 6 ]] || fail "INFO lines at priority $(prio_of 'level=INFO')"
warnings=$(as_user journalctl --user --no-pager -u velquor-signer -p warning -o cat)
[[ -n $warnings && $warnings != *level=INFO* ]] || fail "journalctl -p warning shows INFO lines, or nothing"
say "the journal: ERROR at priority 3, WARN at 4, INFO at 6; -p warning shows no INFO line"

machine_stop
[[ ! -d $machine_cgroup ]] || fail "the cgroup subtree is still there"
[[ $(findmnt -rn) != *"$scratch"* ]] || fail "a mount of the machine is still there"
[[ -z $(ss -ltnH "sport = :$port") ]] || fail "something listens on the host's port $port"
say "the machine powered off, nothing of it left on the host; $(($(date +%s) - t0)) s in all"
