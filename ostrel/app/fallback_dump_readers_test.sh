#!/bin/bash
# Runs the fallback crash handler's end-to-end test under Wine, keeping the dump it checked,
# then has two readers written apart from this project parse that dump: obj2yaml must accept
# the whole file, and lldb must list the handler's crashing thread as the one that faulted.
#   fallback_dump_readers_test.sh WINE_RUN TEST_PROGRAM
set -u
wine_run=$1
program=$2
# The versioned names are what the LLVM packages the set-up installs provide.
lldb=$(command -v lldb-14 || command -v lldb || true)
obj2yaml=$(command -v obj2yaml-14 || command -v obj2yaml || true)
if [ -z "$obj2yaml" ] || [ -z "$lldb" ]; then
  echo "obj2yaml or lldb is not installed (scripts/bootstrap installs both)" >&2
  exit 77
fi
out=$(mktemp -d /tmp/fallback-readers.XXXXXX)
trap 'rm -rf "$out"' EXIT
dump=$out/fallback.dmp
FALLBACK_DUMP_KEEP="Z:$(printf '%s' "$dump" | tr / '\\')" "$wine_run" "$program" \
  --gtest_filter=FallbackCrashHandler.CrashedHandlerIsDumpedIntoItsOwnDatabaseAndEnded || exit 1
[ -s "$dump" ] && [ -s "$dump.thread" ] || { echo "the test kept no dump" >&2; exit 1; }
thread=$(cat "$dump.thread")
thread_hex=$(printf '0x%04x' "$thread")

if ! "$obj2yaml" "$dump" >"$out/dump.yaml" 2>"$out/obj2yaml.err"; then
  echo "obj2yaml rejects the dump:" >&2
  cat "$out/obj2yaml.err" >&2
  exit 1
fi
for stream in ThreadList ModuleList Exception SystemInfo; do
  grep -q "Type:.*$stream\$" "$out/dump.yaml" || { echo "obj2yaml finds no $stream stream" >&2; exit 1; }
done

PYTHONPATH=/usr/lib/llvm-14/lib/python3.11/dist-packages "$lldb" --batch -c "$dump" -o "thread list" \
  >"$out/lldb.txt" 2>&1
rc=$?
cat "$out/lldb.txt"
if [ $rc -ne 0 ] || grep -q '^error:' "$out/lldb.txt"; then
  echo "lldb rejects the dump" >&2
  exit 1
fi
# The faulting thread is the selected one, marked with "*", and stopped by the access violation.
if ! grep -E "^\* thread #[0-9]+: tid = $thread_hex," "$out/lldb.txt" | grep -qi 'exception'; then
  echo "lldb does not show thread $thread_hex as the one that faulted" >&2
  exit 1
fi
echo "obj2yaml and lldb read the fallback's dump; crashing thread $thread_hex"
