#!/bin/sh
# Plays systemctl for the VelaArchive unit of a test installation: the service is the
# program VARCHIVE_TEST_SERVICE_BIN/VelaArchive run in a session of its own, and the lock
# file of the installation names its pid. Takes systemctl's words:
#   [--options] start|stop|is-active VelaArchive.service
verb=""
for a in "$@"; do
  case "$a" in
    --*) ;;
    *) [ -z "$verb" ] && verb=$a ;;
  esac
done
lock="$VARCHIVE_HOME/VelaArchive.lock"

# With FAKE_SYSTEMCTL_KILL_CALLER set to after-stop, before-start or after-start, the
# process that called is killed (SIGKILL) at that instant, once per installation: a
# service updater that dies in the middle of its hand-over.
kill_caller() {
  [ "${FAKE_SYSTEMCTL_KILL_CALLER:-}" = "$1" ] || return 0
  [ -e "$VARCHIVE_HOME/caller-killed" ] && return 0
  : > "$VARCHIVE_HOME/caller-killed"
  kill -KILL "$PPID"
  exit 1
}

alive() {
  p=$(tr -dc 0-9 < "$lock" 2>/dev/null)
  [ -n "$p" ] && [ -r "/proc/$p/stat" ] || return 1
  # A process that has ended but is not yet reaped is no service.
  state=$(sed 's/^.*) //' "/proc/$p/stat" | cut -c1)
  [ "$state" != "Z" ]
}

case "$verb" in
  is-active)
    alive && exit 0
    exit 3 ;;
  stop)
    alive || exit 0
    kill -TERM "$p"
    i=0
    while alive; do
      sleep 0.1; i=$((i + 1))
      [ $i -gt 600 ] && exit 1
    done
    kill_caller after-stop
    exit 0 ;;
  start)
    alive && exit 0
    kill_caller before-start
    setsid "$VARCHIVE_TEST_SERVICE_BIN/VelaArchive" >> "$VARCHIVE_HOME/service.out" 2>&1 < /dev/null &
    i=0
    while ! alive; do
      sleep 0.1; i=$((i + 1))
      [ $i -gt 100 ] && exit 1
    done
    kill_caller after-start
    exit 0 ;;
esac
exit 1
