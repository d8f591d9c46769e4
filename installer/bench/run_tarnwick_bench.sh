#!/usr/bin/env bash
# Packs a 107 MiB archive and a setup cabinet into an installer, then times the installer under
# Wine against a plain copy of the same bytes (tarnwick_bench_runner) while sampling the
# installer's Wine process from Linux for its peak anonymous (private) and peak resident memory.
#   installer/bench/run_tarnwick_bench.sh [BUILD_DIR] [REPEATS]
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
build=$(cd "${1:-$here/build}" && pwd)
repeats=${2:-5}
work=$(mktemp -d /tmp/tarnwick-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
to_windows() { printf 'Z:%s' "$1" | tr / '\\'; }

# Random bytes stored as they are: a compressed archive is as incompressible as this.
head -c $((107 * 1024 * 1024)) /dev/urandom > "$work/browser.bin"
(cd "$work" && 7z a -bd -mx=0 ostrel.7z browser.bin >/dev/null && rm browser.bin)
# A setup program about the shipped cabinet's size: the recorder with data appended after its image.
cp "$build/bin/setup_recorder.exe" "$work/setup.exe"
head -c $((1500 * 1024)) /dev/urandom >> "$work/setup.exe"
(cd "$work" && gcab -c -z -n setup.cab setup.exe >/dev/null)
"$here/scripts/package-tarnwick" --tarnwick "$build/bin/tarnwick.exe" --out "$work/tarnwick_bench_installer.exe" \
  --resource B7 OSTREL.PACKED.7Z "$work/ostrel.7z" --resource BL SETUP.EX_ "$work/setup.cab"
echo tiny > "$work/tiny.7z"
"$here/scripts/package-tarnwick" --tarnwick "$build/bin/tarnwick.exe" --out "$work/tarnwick_bench_small.exe" \
  --resource B7 OSTREL.PACKED.7Z "$work/tiny.7z" --resource BL SETUP.EX_ "$work/setup.cab"
printf 'archive %s bytes, cabinet %s bytes, installer %s bytes\n' "$(stat -c %s "$work/ostrel.7z")" \
  "$(stat -c %s "$work/setup.cab")" "$(stat -c %s "$work/tarnwick_bench_installer.exe")"

# A prefix of its own: stopping it at the end must not end a test run in the same build tree.
export HARROWIND_WINEPREFIX="$build/wineprefix-bench"
"$here/scripts/wine-session" start "$build"
trap '"$here/scripts/wine-session" stop "$build"; rm -rf "$work"' EXIT

run_bench() {
  "$build/wine-run" "$build/bin/tarnwick_bench_runner.exe" "$(to_windows "$work/tarnwick_bench_installer.exe")" \
    "$(to_windows "$work/ostrel.7z")" "$(to_windows "$work/setup.cab")" "$@" 2>/dev/null
}

# Timing first, with nothing else of ours competing for the two cores.
run_bench "$repeats" "$(to_windows "$work/tarnwick_bench_small.exe")"

# Then memory: a second pass sampled from Linux. The installer runs without arguments, so its
# command line ends with its own name; the runner's (which names the installer too) ends with
# the repeat count.
run_bench 3 > /dev/null &
runner=$!
exec {tick}<> <(:)
peak_anon=0 peak_hwm=0 pid=
while kill -0 "$runner" 2>/dev/null; do
  if [[ -z $pid || ! -r /proc/$pid/status ]]; then
    pid=$(pgrep -f 'tarnwick_bench_installer\.exe"?$' | head -1 || true)
  fi
  if [[ -n $pid ]]; then
    anon=0 hwm=0
    while read -r key value _; do
      case $key in RssAnon:) anon=$value ;; VmHWM:) hwm=$value ;; esac
    done < "/proc/$pid/status" 2>/dev/null || true
    ((anon > peak_anon)) && peak_anon=$anon
    ((hwm > peak_hwm)) && peak_hwm=$hwm
  fi
  read -rt 0.005 -u "$tick" || true
done
wait "$runner"
awk -v anon="$peak_anon" -v hwm="$peak_hwm" 'BEGIN { printf "installer Wine process, sampled from Linux: peak RssAnon %.1f MiB (private), peak VmHWM %.1f MiB (resident, file pages included)\n", anon / 1024, hwm / 1024 }'
