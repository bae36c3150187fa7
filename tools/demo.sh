#!/usr/bin/env bash
# Build the tools and run them on a sample volume made by mkvol.
set -euo pipefail
cd "$(dirname "$0")/.."
cmake --workflow --preset release
mkdir -p demo
rm -f demo/sample.dsk
./build/bin/mkvol demo/sample.dsk --sectors=4096 --clusters=200 --each=8
for tool in dvinfo dvcheck dvstamp dvgrow dvtrim; do
  [ -x "./build/bin/$tool" ] || continue
  chmod u+w demo/sample.dsk
  case $tool in
    dvinfo)  ./build/bin/dvinfo demo/sample.dsk ;;
    dvcheck) ./build/bin/dvcheck -v demo/sample.dsk ;;
    dvstamp) ./build/bin/dvstamp demo/sample.dsk ;;
    dvgrow)  ./build/bin/dvgrow demo/sample.dsk 300 ;;
    dvtrim)  ./build/bin/dvtrim demo/sample.dsk 300 ;;
  esac || echo "($tool exited with status $?)"
done
ls -l demo/sample.dsk
