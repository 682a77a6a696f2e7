#!/usr/bin/env bash
# Starts, finds and stops the local stack (local_stack_main.cpp beside this file)
# for development runs; scripts/run calls it.
#
#   stack_ctl.sh up STATE_DIR STACK_PROGRAM [MEMBER_PID]
#       Prints the service's base address. Uses the stack that STATE_DIR/ready
#       names when its process is alive and answers; else starts one (a stale
#       one, killed or not answering, is replaced with one line saying so).
#       MEMBER_PID is registered as a member's program: the stack stays while
#       it lives. Fails with one line (status 1) when no stack starts.
#   stack_ctl.sh down STATE_DIR
#       Stops the running stack, if any.
#
# TOVALUNE_STACK_IDLE (seconds, default 120): how long the stack stays after its
# last member's program ended. TOVALUNE_STACK_STARTING (seconds, default 3): how
# long a new room stays "starting". TOVALUNE_STACK_HALL (a file): the hall's
# extra cards and announcements (local_stack --hall), read when the stack starts.
# Two concurrent ups share one stack: both run under STATE_DIR/lock (flock).
set -euo pipefail

say() { echo "local stack: $*" >&2; }

# The value of a key of the ready file ("pid", "api", ...), empty when missing.
ready_value() {
  [ -f "$1/ready" ] || return 0
  sed -n "s/.*\"$2\":\(\"\([^\"]*\)\"\|\([0-9][0-9]*\)\).*/\2\3/p" "$1/ready" 2>/dev/null | head -n 1 || true
}

answers() {
  curl -fsS --max-time 3 "$1/stack/health" >/dev/null 2>&1
}

stop_pid() {
  local pid=$1
  kill -TERM "$pid" 2>/dev/null || return 0
  for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || return 0
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
}

up() {
  local state=$1 program=$2 member=${3:-}
  local pid api
  pid=$(ready_value "$state" pid)
  api=$(ready_value "$state" api)
  if [ -n "$pid" ]; then
    if kill -0 "$pid" 2>/dev/null && answers "$api"; then
      :
    else
      if kill -0 "$pid" 2>/dev/null; then
        say "the stack of an earlier run (pid $pid) does not answer: replacing it"
        kill -CONT "$pid" 2>/dev/null || true
        stop_pid "$pid"
      else
        say "the stack of an earlier run (pid $pid) is gone: starting a new one"
      fi
      rm -f "$state/ready"
      pid=""
    fi
  fi
  if [ -z "$pid" ]; then
    [ -x "$program" ] || { say "$program is not built (scripts/run builds it)"; return 1; }
    : >"$state/stack.err"
    # Its own session: a Ctrl-C in one member's terminal leaves it to the others.
    setsid "$program" --state "$state" --idle "${TOVALUNE_STACK_IDLE:-120}" \
      --starting "${TOVALUNE_STACK_STARTING:-3}" ${TOVALUNE_STACK_HALL:+--hall "$TOVALUNE_STACK_HALL"} \
      </dev/null >/dev/null 2>>"$state/stack.err" 9>&- &
    local child=$!
    for _ in $(seq 1 300); do
      [ "$(ready_value "$state" pid)" = "$child" ] && break
      if ! kill -0 "$child" 2>/dev/null; then
        local why
        why=$(grep . "$state/stack.err" | tail -n 1 || true)
        say "it did not start: ${why:-no word from it}"
        return 1
      fi
      sleep 0.1
    done
    if [ "$(ready_value "$state" pid)" != "$child" ]; then
      say "it did not get ready within 30 s (its log: $state/stack.log)"
      stop_pid "$child"
      return 1
    fi
    pid=$child
    api=$(ready_value "$state" api)
    say "started (pid $pid), service $api, relay $(ready_value "$state" relay); logs in $state"
  fi
  if [ -n "$member" ]; then
    echo "$pid" >"$state/users/$member"
  fi
  echo "$api"
}

case "${1:-}" in
  up)
    [ $# -ge 3 ] || { echo "usage: $0 up STATE_DIR STACK_PROGRAM [MEMBER_PID]" >&2; exit 2; }
    mkdir -p "$2/users"
    exec 9>"$2/lock"
    flock 9
    up "$2" "$3" "${4:-}"
    ;;
  down)
    [ $# -ge 2 ] || { echo "usage: $0 down STATE_DIR" >&2; exit 2; }
    [ -d "$2" ] || exit 0
    exec 9>"$2/lock"
    flock 9
    pid=$(ready_value "$2" pid)
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      stop_pid "$pid"
      say "stopped (pid $pid)"
    fi
    rm -f "$2/ready"
    ;;
  *)
    echo "usage: $0 up STATE_DIR STACK_PROGRAM [MEMBER_PID] | down STATE_DIR" >&2
    exit 2
    ;;
esac
