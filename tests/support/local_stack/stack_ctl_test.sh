#!/usr/bin/env bash
# The local stack as a process, through stack_ctl.sh (as scripts/run starts it):
#   - two concurrent starts give one stack, which serves both;
#   - it listens on 127.0.0.1 only, and an unknown /v1/ path answers 501 naming it;
#   - killed, or stopped so it no longer answers, the next start replaces it with
#     one line saying so;
#   - it stays while a member's program lives and ends a while after the last one;
#   - TOVALUNE_STACK_HALL's cards and announcements reach the hall's poll, and a
#     file that is not a hall fixture fails the start with one clear line;
#   - without the relay double's Python packages it fails with one clear line;
#   - down stops it.
#
#   stack_ctl_test.sh REPOSITORY STACK_PROGRAM
set -euo pipefail
repo=$1
program=$2
ctl="$repo/tests/support/local_stack/stack_ctl.sh"

fail() {
  echo "stack_ctl_test: $*" >&2
  exit 1
}

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$ctl" down "$work/stack" 2>/dev/null || true
  "$ctl" down "$work/other" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
state="$work/stack"
export TOVALUNE_STACK_IDLE=60

pid_of() { sed -n 's/.*"pid":\([0-9]*\).*/\1/p' "$1/ready"; }
# A start that must fail: status 1 and one line, kept in $work/NAME.err.
start_fails() {  # NAME VAR=value... stack_ctl.sh up ...
  local name=$1 rc
  shift
  set +e
  env "$@" >/dev/null 2>"$work/$name.err"
  rc=$?
  set -e
  [ "$rc" = 1 ] || fail "$name: the stack started (status $rc)"
  [ "$(grep -c . "$work/$name.err")" = 1 ] || fail "$name: not one line: $(cat "$work/$name.err")"
}
gone_within() {  # pid seconds
  for _ in $(seq 1 $(($2 * 10))); do
    kill -0 "$1" 2>/dev/null || return 0
    sleep 0.1
  done
  return 1
}

# Two starts at once: one stack.
"$ctl" up "$state" "$program" >"$work/a.out" 2>"$work/a.err" &
a=$!
"$ctl" up "$state" "$program" >"$work/b.out" 2>"$work/b.err" &
b=$!
wait "$a" || fail "the first start failed: $(cat "$work/a.err")"
wait "$b" || fail "the second start failed: $(cat "$work/b.err")"
api=$(cat "$work/a.out")
[ -n "$api" ] && [ "$api" = "$(cat "$work/b.out")" ] || fail "two starts, two services: $api, $(cat "$work/b.out")"
[ "$(cat "$work/a.err" "$work/b.err" | grep -c "started (pid")" = 1 ] ||
  fail "not one stack started: $(cat "$work/a.err" "$work/b.err")"
first=$(pid_of "$state")
[ "$(pgrep -f -- "--state $state " | wc -l)" = 1 ] || fail "more than one stack runs on $state"

# Loopback only, free ports, and 501 for what it does not serve.
case "$api" in http://127.0.0.1:[0-9]*) ;; *) fail "the service is not on 127.0.0.1: $api" ;; esac
port=${api##*:}
if curl -s --max-time 3 "http://127.0.0.2:$port/stack/health" >/dev/null; then
  fail "the service answers on 127.0.0.2 too"
fi
relay_port=$(sed -n 's/.*"relay":"127\.0\.0\.1:\([0-9]*\)".*/\1/p' "$state/ready")
[ -n "$relay_port" ] || fail "the relay is not on 127.0.0.1: $(cat "$state/ready")"
relay_hex=$(printf '%04X' "$relay_port")
grep -q "^ *[0-9]*: 0100007F:$relay_hex " /proc/net/udp || fail "the relay's socket is not bound to 127.0.0.1 alone"
status=$(curl -s -o "$work/501" -w '%{http_code}' -H 'x-dev-account: member1' "$api/v1/nowhere/else")
[ "$status" = 501 ] || fail "an unknown path answered $status"
grep -q '"error":"not_implemented"' "$work/501" && grep -q '/v1/nowhere/else' "$work/501" ||
  fail "the 501 does not name the path: $(cat "$work/501")"
grep -q "501 GET /v1/nowhere/else (member1)" "$state/stack.log" || fail "the 501 is not in the stack's log"
curl -fsS -H 'x-dev-account: member1' "$api/v1/me" | grep -q '"display_name":"member1"' ||
  fail "GET /v1/me does not answer the development account"
# A second stack beside it takes ports of its own; this one with a hall file.
echo '{"rooms": [{"id": 7, "name": "街角"}], "announcements": [{"id": 1, "text": "維修公告"}]}' >"$work/hall.json"
other=$(TOVALUNE_STACK_HALL="$work/hall.json" "$ctl" up "$work/other" "$program" 2>/dev/null) ||
  fail "a second stack beside the first did not start"
[ "$other" != "$api" ] || fail "two stacks on one port"
curl -fsS -H 'x-dev-account: member1' "$other/v1/events?wait=25&where=lobby" >"$work/hall-poll"
grep -q '"announcements":{"announcements":\[{"id":1,"text":"維修公告"}\]}' "$work/hall-poll" &&
  grep -q '"name":"街角"' "$work/hall-poll" || fail "the hall file is not in the poll: $(cat "$work/hall-poll")"
"$ctl" down "$work/other" 2>/dev/null
echo '{"rooms": "many"}' >"$work/bad-hall.json"
start_fails bad-hall TOVALUNE_STACK_HALL="$work/bad-hall.json" "$ctl" up "$work/bad-hall" "$program"
grep -q 'bad-hall.json: "rooms" is not a list of objects' "$work/bad-hall.err" ||
  fail "the bad hall file's line: $(cat "$work/bad-hall.err")"

# Killed: the next start replaces it.
kill -KILL "$first"
gone_within "$first" 10 || fail "the stack did not die"
api=$("$ctl" up "$state" "$program" 2>"$work/c.err") || fail "no start after a kill: $(cat "$work/c.err")"
grep -q "pid $first) is gone: starting a new one" "$work/c.err" || fail "the replacement says nothing: $(cat "$work/c.err")"
[ "$(grep -c . "$work/c.err")" = 2 ] || fail "more than the line and the start: $(cat "$work/c.err")"
second=$(pid_of "$state")
[ "$second" != "$first" ] || fail "the dead stack's pid is still named"

# Alive but not answering: replaced, the old one ended.
kill -STOP "$second"
"$ctl" up "$state" "$program" >/dev/null 2>"$work/d.err" || fail "no start beside a stopped stack: $(cat "$work/d.err")"
grep -q "pid $second) does not answer: replacing it" "$work/d.err" || fail "nothing said of the stopped stack: $(cat "$work/d.err")"
gone_within "$second" 15 || fail "the stack that did not answer still runs"
third=$(pid_of "$state")
"$ctl" down "$state" 2>/dev/null
gone_within "$third" 10 || fail "down left the stack running"
[ ! -e "$state/ready" ] || fail "down left the ready file"

# It stays while a member's program lives, and ends a while after it ended.
export TOVALUNE_STACK_IDLE=1
sleep 600 &
member=$!
pids+=("$member")
"$ctl" up "$state" "$program" "$member" >/dev/null 2>&1 || fail "no start with a member"
stack=$(pid_of "$state")
sleep 2.5
kill -0 "$stack" 2>/dev/null || fail "the stack ended while its member's program ran"
kill "$member"
gone_within "$stack" 15 || fail "the stack outlived its last member by far more than its idle time"
[ ! -e "$state/ready" ] || fail "an idle end left the ready file"
grep -q "ending: no member used it" "$state/stack.log" || fail "the log does not say why it ended"

# The relay double's packages missing: one clear line.
mkdir -p "$work/no-packages/cryptography"
echo 'raise ImportError("cryptography is not installed here")' >"$work/no-packages/cryptography/__init__.py"
start_fails no-packages PYTHONPATH="$work/no-packages" "$ctl" up "$work/broken" "$program"
grep -q "cryptography" "$work/no-packages.err" && grep -q "scripts/setup" "$work/no-packages.err" ||
  fail "the line does not say why: $(cat "$work/no-packages.err")"

echo "stack_ctl_test: passed"
