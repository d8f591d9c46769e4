#!/usr/bin/env bash
# The set-up's first run, without a fresh machine: fake package tools on PATH behave like a
# machine with nothing installed, empty package lists and no source entries, and every fake
# writes its progress to standard output as the real tools do. The configure step must still
# hand CMake exactly the finished dependency prefix, and a failed or interrupted run must
# neither hand over a path nor leave a prefix that counts as finished.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
fakes="$root/scripts/testing/fake-tools"
failures=0
passed=0
fail() { echo "FAIL: $*" >&2; failures=$((failures + 1)); }
pass() { passed=$((passed + 1)); }
check() { if eval "$2"; then pass; else fail "$1"; fi; }

# A fresh fake machine in a temporary folder whose apt sources are in the deb822 or the
# one-line format, or already list source packages.
new_machine() {
  T=$(mktemp -d)
  mkdir -p "$T/state" "$T/etc-apt/sources.list.d"
  if [[ $1 == with-sources ]]; then
    printf 'Types: deb deb-src\nURIs: http://fake.invalid/debian\nSuites: bookworm\nComponents: main\n' \
      > "$T/etc-apt/sources.list.d/debian.sources"
  elif [[ $1 == deb822 ]]; then
    printf 'Types: deb\nURIs: http://fake.invalid/debian\nSuites: bookworm\nComponents: main\n' \
      > "$T/etc-apt/sources.list.d/debian.sources"
  else
    printf 'deb http://fake.invalid/debian bookworm main\n' > "$T/etc-apt/sources.list"
  fi
}
env_run() {
  env PATH="$fakes:$PATH" FAKE_STATE="$T/state" HARROWIND_DEPS_CACHE="$T/cache" \
    HARROWIND_APT_ETC="$T/etc-apt" BUILD_DIR="$T/build" "$@"
}
finished_prefixes() { find "$T/cache" -mindepth 2 -maxdepth 2 -name .complete -printf '%h\n' 2>/dev/null; }
handed_to_cmake() { sed -n 's/.*-DHARROWIND_DEPS:PATH=\([^ ]*\).*/\1/p' "$T/state/cmake-calls" 2>/dev/null; }

for format in with-sources deb822 one-line; do
  new_machine "$format"
  env_run "$root/scripts/configure" > "$T/out" 2> "$T/err"
  rc=$?
  check "$format: first configure exits 0 (got $rc; stderr tail: $(tail -n 5 "$T/err"))" '((rc == 0))'
  prefix=$(finished_prefixes)
  check "$format: exactly one finished prefix in the cache (got '$prefix')" '[[ -n $prefix && $prefix != *$'"'"'\n'"'"'* ]]'
  check "$format: CMake got exactly the finished prefix (got '$(handed_to_cmake)')" '[[ $(handed_to_cmake) == "$prefix" ]]'
  check "$format: the fakes did write progress to standard output" 'grep -q "Setting up" "$T/cache/logs/apt-install.log"'
  check "$format: every package was installed" '[[ -f $T/state/installed/wine64 && -f $T/state/installed/g++-mingw-w64-x86-64-posix && -f $T/state/installed/clang-14 && -f $T/state/installed/libclang-rt-14-dev ]]'
  if [[ $format == deb822 ]]; then
    check "deb822: deb-src added to the Types line" 'grep -qx "Types: deb deb-src" "$T/etc-apt/sources.list.d/debian.sources"'
  elif [[ $format == one-line ]]; then
    check "one-line: deb-src twin written" 'grep -qx "deb-src http://fake.invalid/debian bookworm main" "$T/etc-apt/sources.list.d/harrowind-src.list"'
  fi
  if [[ $format != with-sources ]]; then
    check "$format: the set-up says it changed the apt sources" 'grep -q "apt sources changed" "$T/err"'
  fi

  # A second run is warm: standard output is the prefix alone and nothing is installed again.
  calls_before=$(wc -l < "$T/state/calls")
  out=$(env_run "$root/scripts/bootstrap" 2>/dev/null)
  check "$format: warm run prints exactly the prefix (got '$out')" '[[ $out == "$prefix" ]]'
  check "$format: warm run calls no package tool" '[[ $(wc -l < "$T/state/calls") == "$calls_before" ]]'
  rm -rf "$T"
done

# A build step that fails: no path on standard output, nothing marked finished, CMake never
# configured, and the failing step's log tail and path on standard error. The next run, with
# the fault gone, finishes the half-built prefix.
new_machine deb822
env_run FAKE_FAIL_BUILD=pb-build "$root/scripts/configure" > "$T/out" 2> "$T/err"
rc=$?
check "failed build: configure fails (got $rc)" '((rc != 0))'
check "failed build: nothing marked finished" '[[ -z $(finished_prefixes) ]]'
check "failed build: CMake was not configured" '[[ -z $(handed_to_cmake) ]]'
check "failed build: the step's failure and log path are shown" 'grep -q "protobuf-lite FAILED" "$T/err" && grep -q "logs/protobuf-lite.log" "$T/err"'
check "failed build: the log tail holds the compiler error" 'grep -q "fake compile error" "$T/err"'
check "failed build: the bootstrap printed no path" '[[ ! -s $T/out || $(cat "$T/out") != /* ]]'
env_run "$root/scripts/configure" > "$T/out" 2> "$T/err"
rc=$?
prefix=$(finished_prefixes)
check "after the fault: configure exits 0 (got $rc)" '((rc == 0))'
check "after the fault: CMake got the finished prefix" '[[ -n $prefix && $(handed_to_cmake) == "$prefix" ]]'

# A prefix left without its completion mark (an interrupted run) is built again, not used.
touch "$prefix/stale-from-interrupted-run"
rm "$prefix/.complete"
out=$(env_run "$root/scripts/bootstrap" 2>/dev/null)
check "interrupted prefix: rebuilt and named (got '$out')" '[[ $out == "$prefix" && -f $prefix/.complete && ! -e $prefix/stale-from-interrupted-run ]]'

# Bootstrap output that is not a finished prefix is refused by configure.
mkdir -p "$T/bin"
printf '#!/bin/sh\necho "Reading package lists..."\necho /nonexistent\n' > "$T/bin/bootstrap"
mkdir -p "$T/tree/scripts"
cp "$root/scripts/configure" "$T/tree/scripts/"
cp "$T/bin/bootstrap" "$T/tree/scripts/bootstrap"
chmod +x "$T/tree/scripts/"*
: > "$T/state/cmake-calls"
env_run "$T/tree/scripts/configure" > /dev/null 2> "$T/err"
rc=$?
check "configure refuses a bootstrap output that is not one finished prefix (got $rc)" '((rc != 0)) && [[ ! -s $T/state/cmake-calls ]]'
rm -rf "$T"

echo "setup: $passed passed, $failures failed"
((failures == 0))
