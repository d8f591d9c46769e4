#!/bin/bash
# Runs the capture pipeline's dump cases under Wine, keeping the dumps they checked, then has two
# readers written apart from this project parse each: obj2yaml must accept the whole file, and
# lldb must select the faulting (or requesting) thread with its code and, finding the test
# programs in BIN_DIR, unwind that thread through the program's own frames.
#   handler_dump_readers_test.sh WINE_RUN TEST_PROGRAM BIN_DIR
set -u
wine_run=$1
program=$2
bin_dir=$3
# The versioned names are what the LLVM packages the set-up installs provide.
lldb=$(command -v lldb-14 || command -v lldb || true)
obj2yaml=$(command -v obj2yaml-14 || command -v obj2yaml || true)
if [ -z "$obj2yaml" ] || [ -z "$lldb" ]; then
  echo "obj2yaml or lldb is not installed (scripts/bootstrap installs both)" >&2
  exit 77
fi
out=$(mktemp -d /tmp/handler-readers.XXXXXX)
trap 'rm -rf "$out"' EXIT
SKORREL_HANDLER_DUMPS_KEEP="Z:$(printf '%s' "$out" | tr / '\\')" "$wine_run" "$program" \
  --gtest_filter=CrashReportExceptionHandlerTest.DumpsOfACrashATriggeredExceptionAndADumpWithoutACrash || exit 1

# case, code lldb must report, a function of the program that the unwound stack must show
status=0
while read -r name code frame; do
  dump=$out/$name.dmp
  [ -s "$dump" ] && [ -s "$out/$name.thread" ] || { echo "$name: the test kept no dump" >&2; status=1; continue; }
  thread_hex=$(printf '0x%04x' "$(cat "$out/$name.thread")")
  if ! "$obj2yaml" "$dump" >"$out/$name.yaml" 2>"$out/$name.obj2yaml.err"; then
    echo "$name: obj2yaml rejects the dump:" >&2
    cat "$out/$name.obj2yaml.err" >&2
    status=1
    continue
  fi
  for stream in ThreadList ModuleList Exception SystemInfo MemoryList MiscInfo; do
    grep -q "Type:.*$stream\$" "$out/$name.yaml" || { echo "$name: obj2yaml finds no $stream stream" >&2; status=1; }
  done
  PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages "$lldb" --batch \
    -O "settings set target.exec-search-paths $bin_dir" -c "$dump" -o "thread list" -o "bt" \
    >"$out/$name.lldb.txt" 2>&1
  rc=$?
  grep -v 'DW_AT_ranges' "$out/$name.lldb.txt"
  # lldb 14 complains about the DWARF 5 range lists of the programs' own debug information; that
  # is about the executable beside the dump, not about the dump.
  if [ $rc -ne 0 ] || grep '^error:' "$out/$name.lldb.txt" | grep -qv 'DW_AT_ranges'; then
    echo "$name: lldb rejects the dump" >&2
    status=1
    continue
  fi
  if ! grep -E "^\* thread #[0-9]+: tid = $thread_hex," "$out/$name.lldb.txt" | grep -qi "$code"; then
    echo "$name: lldb does not select thread $thread_hex with code $code" >&2
    status=1
  fi
  if [ "$frame" != - ] && ! grep -E "frame #[0-9]+:.*crash_target.exe\`.*$frame" "$out/$name.lldb.txt" >/dev/null; then
    echo "$name: lldb does not unwind thread $thread_hex through $frame" >&2
    status=1
  fi
done <<'CASES'
crash 0xc0000005 CrashHere
triggered 0xe0000042 -
dump 0x517a7ed DumpRequester
use-after-free 0xc0000005 wmain
CASES
[ $status -eq 0 ] && echo "obj2yaml and lldb read the handler's dumps"
exit $status
