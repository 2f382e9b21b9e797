#!/usr/bin/env bash
# stop.sh [--clean] [DIR] -- stop the stack started by start.sh, by PID only.
# DIR defaults to $MAILTEST_DIR.  --clean removes the stack's files afterwards.
set -u
CLEAN=0
if [ "${1:-}" = "--clean" ]; then CLEAN=1; shift; fi
DIR=${1:-${MAILTEST_DIR:-}}
if [ -z "$DIR" ] || [ ! -d "$DIR" ]; then echo "stop-mail: no such dir '$DIR'" >&2; exit 1; fi
ENV_DIR=$(cd "$DIR" && pwd)
# start.sh may have put the stack itself in a private directory under /tmp
if [ -s "$ENV_DIR/state-dir" ]; then DIR=$(cat "$ENV_DIR/state-dir"); [ -d "$DIR" ] || DIR=$ENV_DIR; fi

# a stopped daemon is reparented to init; until init reaps it, it is a zombie that
# kill -0 still "finds" (seconds in some containers), so a zombie counts as stopped
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [ "${st#Z}" = "$st" ]
}

stop_pid() {  # stop_pid PID NAME: TERM, wait up to 5 s, then KILL
  local pid=$1 name=$2 i
  alive "$pid" || return 0
  kill -TERM "$pid" 2>/dev/null
  for ((i = 0; i < 50; i++)); do alive "$pid" || { echo "stopped $name ($pid)"; return 0; }; sleep 0.1; done
  echo "stop-mail: $name ($pid) ignored TERM, sending KILL" >&2
  kill -KILL "$pid" 2>/dev/null
}

rc=0
if [ -s "$DIR/run/smtp.pid" ]; then
  stop_pid "$(cat "$DIR/run/smtp.pid")" smtp
  rm -f "$DIR/run/smtp.pid" "$DIR/run/smtp.ready"
fi
if [ -s "$DIR/run/master.pid" ]; then
  master=$(cat "$DIR/run/master.pid")
  kids=$(ps -o pid= --ppid "$master" 2>/dev/null || true)   # children of OUR master only
  stop_pid "$master" dovecot
  sleep 0.2
  for k in $kids; do alive "$k" && { kill -TERM "$k" 2>/dev/null; echo "stopped leftover child $k"; }; done
fi
# anything still listening in this instance? (report, do not guess-kill)
if [ -f "$DIR/env.sh" ]; then
  . "$DIR/env.sh"
  for p in $MAILTEST_IMAP_PORT $MAILTEST_IMAPS_PORT $MAILTEST_SMTP_PORT $MAILTEST_SMTPS_PORT; do
    if (exec 3<>"/dev/tcp/127.0.0.1/$p") 2>/dev/null; then echo "stop-mail: port $p still open" >&2; rc=1; fi
  done
fi
if [ $CLEAN = 1 ] && [ $rc = 0 ]; then
  rm -rf "$DIR"
  [ "$DIR" = "$ENV_DIR" ] || rm -rf "$ENV_DIR"
fi
exit $rc
