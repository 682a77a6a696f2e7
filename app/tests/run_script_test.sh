#!/usr/bin/env bash
# scripts/run's own test (CTest label "run"), on the program already built:
#   - without a display it says how to get one and ends with status 2;
#   - two development runs, the second with --second, open two "Tova Lune"
#     windows, each member with folders of its own, both on one local stack that
#     the first start brings up; closing one window ends that program with
#     status 0 and leaves the other running; closing both ends the stack a
#     while later (TOVALUNE_STACK_IDLE); a stack left by a killed run is
#     replaced, with one line saying so.
#
#   run_script_test.sh REPOSITORY
set -euo pipefail
repo=$1

fail() {
  echo "run_script_test: $*" >&2
  exit 1
}

# A missing tool skips the test (CTest's SKIP_RETURN_CODE), or fails it where
# real peers are required (CI, TOVALUNE_REQUIRE_SERVERS=1).
missing() {
  if [ -n "${CI:-}" ] || [ "${TOVALUNE_REQUIRE_SERVERS:-}" = 1 ]; then fail "$*"; fi
  echo "run_script_test: skipped: $*" >&2
  exit 77
}

if [ "${2:-}" != "--on-bus" ]; then
  set +e
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$repo/scripts/run" --no-build 2>&1)
  rc=$?
  set -e
  [ "$rc" = 2 ] || fail "without a display: status $rc, not 2"
  grep -q "xvfb-run -a scripts/run" <<<"$out" || fail "without a display it does not say how to get one: $out"
  for tool in Xvfb dbus-run-session openbox xdotool wmctrl; do
    command -v "$tool" >/dev/null || missing "$tool is not installed (scripts/setup installs it)"
  done
  exec dbus-run-session -- "$0" "$repo" --on-bus
fi

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# A private display: Xvfb picks a free number itself, so runs side by side
# never race for one.
Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q . "$work/display" 2>/dev/null && break
  sleep 0.1
done
grep -q . "$work/display" || missing "Xvfb gave no display number"
export DISPLAY=":$(head -n 1 "$work/display")"
unset WAYLAND_DISPLAY

openbox --sm-disable >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 1 300); do
  wmctrl -m >/dev/null 2>&1 && break
  sleep 0.1
done

# No service given: the runs start the local stack and share it.
unset TOVALUNE_API_URL
export TOVALUNE_DEV_FOLDER="$work/dev" WEBKIT_DISABLE_COMPOSITING_MODE=1 TOVALUNE_STACK_IDLE=1 TOVALUNE_STACK_STARTING=0
stack_stop() { "$repo/scripts/run" --stop-stack >/dev/null 2>&1 || true; }
trap 'stack_stop; cleanup' EXIT
# A stack left by a killed run: the first start replaces it.
"$repo/tests/support/local_stack/stack_ctl.sh" up "$work/dev/stack" "$repo/build/tests/support/local_stack" >/dev/null 2>&1 ||
  fail "no stack to leave behind"
stale=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$work/dev/stack/ready")
kill -KILL "$stale"
while kill -0 "$stale" 2>/dev/null; do sleep 0.1; done

"$repo/scripts/run" --no-build --null-audio >"$work/first.out" 2>&1 &
first=$!
pids+=("$first")
"$repo/scripts/run" --no-build --second --null-audio >"$work/second.out" 2>&1 &
second=$!
pids+=("$second")

# Generous waits: CI may be a loaded 2-core machine.
window_of() {
  local id
  for _ in $(seq 1 900); do
    id=$(xdotool search --all --onlyvisible --pid "$1" --name '^Tova Lune$' 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
  return 1
}
first_window=$(window_of "$first") || fail "no window of the first member: $(cat "$work/first.out")"
second_window=$(window_of "$second") || fail "no window of the second member: $(cat "$work/second.out")"
[ "$first_window" != "$second_window" ] || fail "both members share one window"

for member in member1 member2; do
  log="$work/dev/$member/state/Tovalune/Tovalune.log"
  for _ in $(seq 1 600); do
    grep -q "系統:" "$log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "設定檔資料夾 $work/dev/$member/data/Tovalune" "$log" || fail "$member's engine is not on its own folders: $(cat "$log")"
  if grep -q "沒有設定 API Server" "$log"; then fail "$member's engine has no service: $(cat "$log")"; fi
  for _ in $(seq 1 300); do
    grep -q "200 GET /v1/me ($member)" "$work/dev/stack/stack.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q "200 GET /v1/me ($member)" "$work/dev/stack/stack.log" ||
    fail "$member's engine never reached the stack: $(cat "$work/dev/stack/stack.log" "$log")"
done
started=$(cat "$work/first.out" "$work/second.out" | grep -c "local stack: started (pid" || true)
[ "$started" = 1 ] || fail "not one stack for both: $(cat "$work/first.out" "$work/second.out")"
replaced=$(cat "$work/first.out" "$work/second.out" | grep -c "(pid $stale) is gone: starting a new one" || true)
[ "$replaced" = 1 ] || fail "the killed stack's replacement is not said once: $(cat "$work/first.out" "$work/second.out")"
stack=$(sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$work/dev/stack/ready")
[ -n "$stack" ] || fail "no ready file of the stack"

wmctrl -i -c "$first_window"
set +e
wait "$first"
rc=$?
set -e
[ "$rc" = 0 ] || fail "the first program ended with $rc"
kill -0 "$second" 2>/dev/null || fail "closing the first window ended the second program"

wmctrl -i -c "$second_window"
set +e
wait "$second"
rc=$?
set -e
[ "$rc" = 0 ] || fail "the second program ended with $rc"

# Both windows closed: the stack ends by itself.
for _ in $(seq 1 150); do
  kill -0 "$stack" 2>/dev/null || break
  sleep 0.1
done
if kill -0 "$stack" 2>/dev/null; then fail "the stack outlived both members: $(tail -n 5 "$work/dev/stack/stack.log")"; fi
echo "run_script_test: passed"
