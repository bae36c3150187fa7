#!/bin/sh
# wineserver.sh start|stop WINESERVER WINE: one persistent wineserver for the
# build's wine prefix (WINEPREFIX) while the Windows suite runs.
# start: a server left from the build (it would go away on its own a few
# seconds after its last client) is stopped, then a persistent one started
# and wine's own services with it, all of them away from the test's output
# (ctest would wait for them to close it, and they stay while the server
# does).
# stop: the persistent server is stopped, and its services with it.
set -u
server=$2
case $1 in
start)
  "$server" -k 2>/dev/null
  "$server" -w
  "$server" -p </dev/null >/dev/null 2>&1 || exit 1
  exec "$3" cmd /c exit </dev/null >/dev/null 2>&1 ;;
stop)
  "$server" -k 2>/dev/null
  exit 0 ;;
*)
  echo "usage: wineserver.sh start|stop WINESERVER WINE" >&2
  exit 2 ;;
esac
