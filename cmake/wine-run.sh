#!/bin/sh
# wine-run.sh WINE PROGRAM [ARGUMENT...]: PROGRAM run under WINE, its
# standard output and error passed on once it ends, and its exit status.
# With many processes starting at once wine now and then loses a new
# process before any of it has run: it ends at once with status 1 and not
# a byte on either stream.  Such a start is tried again (up to 3 times in
# all); a program that runs always writes something first (the test
# programs their "Running main()" line), so no run of it is repeated.
set -u
wine=$1
shift
out=$(mktemp) && err=$(mktemp) || exit 125
trap 'rm -f "$out" "$err"' EXIT
attempt=1
while :; do
  "$wine" "$@" >"$out" 2>"$err"
  status=$?
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -ge 3 ]; then
    break
  fi
  attempt=$((attempt + 1))
  sleep 0.1
done
cat "$out"
cat "$err" >&2
exit "$status"
