#!/usr/bin/env bash
# Build the tools (the release preset) and run every program on sample
# volumes made by mkvol in demo/: the tour of the README, command by command.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset release
mkdir -p demo
rm -f demo/sample.dsk demo/frag.dsk demo/resize.dsk

# Show a command, run it, and say so when it ends with a status other than 0.
run() {
  echo
  echo "\$ $*"
  "$@" || echo "(exited with status $?)"
}
# The same with standard input at its end: every question answered N.
run_no_input() {
  echo
  echo "\$ $* < /dev/null"
  "$@" < /dev/null || echo "(exited with status $?)"
}

bin=./build/bin
run $bin/mkvol demo/sample.dsk --sectors=4096 --clusters=200 --each=8
run $bin/dvinfo demo/sample.dsk
run $bin/dvcheck -v demo/sample.dsk
run $bin/dvstamp demo/sample.dsk
run $bin/dvgrow demo/sample.dsk 300
run $bin/dvtrim demo/sample.dsk 300

# DVTRIM moves at most one cluster: on a volume with a free gap after every
# cluster it refuses a large trim until dvpack has moved the data down.
run $bin/mkvol demo/frag.dsk --sectors=4096 --clusters=100 --each=8 --gap=8
run_no_input $bin/dvtrim demo/frag.dsk 1500
run $bin/dvpack demo/frag.dsk --dry-run
run $bin/dvpack demo/frag.dsk
run_no_input $bin/dvtrim demo/frag.dsk 1500

# dvresize in one step, to a length: a refusal naming the smallest length,
# then that length (packing as far as the trim needs); dvinfo draws it.
run $bin/mkvol demo/resize.dsk --sectors=4096 --clusters=100 --each=8 --gap=8
run $bin/dvresize demo/resize.dsk 400K
run $bin/dvresize demo/resize.dsk min
run $bin/dvinfo --map demo/resize.dsk
echo
ls -l demo/sample.dsk demo/frag.dsk demo/resize.dsk
