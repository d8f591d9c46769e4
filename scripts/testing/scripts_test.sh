#!/usr/bin/env bash
# The test command and the Wine session script, run against a small tree of their own: the
# test command's CTest call with a stand-in build (one trivial test, no Wine), and the session
# script's refusals, which start nothing, and its stop, against stand-ins of lost Wine programs.
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failures=0
passed=0
check() { if eval "$2"; then passed=$((passed + 1)); else echo "FAIL: $1" >&2; failures=$((failures + 1)); fi; }

T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/tree/scripts" "$T/build"
cp "$root/scripts/test" "$T/tree/scripts/test"
# The real configure and session would build and start Wine; the stand-ins only succeed.
printf '#!/bin/sh\nexit 0\n' > "$T/tree/scripts/configure"
printf '#!/bin/sh\nexit 0\n' > "$T/tree/scripts/wine-session"
chmod +x "$T/tree/scripts/"*
printf 'add_test(trivial_passes "true")\n' > "$T/build/CTestTestfile.cmake"
# A build of its own where one case fails its first attempt only (it leaves a mark) and
# another fails every time.
mkdir -p "$T/retry"
printf 'add_test(fails_once "sh" "-c" "[ -f %s/mark ] || { touch %s/mark; exit 1; }")\n' "$T" "$T" \
  > "$T/retry/CTestTestfile.cmake"
printf 'add_test(always_fails "false")\n' >> "$T/retry/CTestTestfile.cmake"

BUILD_DIR="$T/build" "$T/tree/scripts/test" -R trivial_passes > "$T/out" 2>&1
rc=$?
check "test command runs a matching test (exit $rc: $(tail -n 3 "$T/out"))" '((rc == 0))'
BUILD_DIR="$T/build" "$T/tree/scripts/test" -R NoSuchTestAnywhere > "$T/out" 2>&1
rc=$?
check "a filter that matches no test fails (exit $rc)" '((rc != 0))'
BUILD_DIR="$T/retry" "$T/tree/scripts/test" -R fails_once > "$T/out" 2>&1
rc=$?
check "a case that fails once passes on its second attempt (exit $rc)" '((rc == 0))'
check "the case that needed a second attempt is named" \
  'grep -A1 "first attempt failed" "$T/out" | grep -q "^  fails_once$"'
BUILD_DIR="$T/retry" "$T/tree/scripts/test" -R always_fails > "$T/out" 2>&1
rc=$?
check "a case that fails twice fails the run (exit $rc)" '((rc != 0))'

# Without a filter the fuzz regression runs too, and its finding fails the tests.
printf '#!/bin/sh\necho ran > "$FUZZ_BUILD_DIR/regression-ran"\nexit "${FAKE_FUZZ_EXIT:-0}"\n' > "$T/tree/scripts/fuzz"
chmod +x "$T/tree/scripts/fuzz"
BUILD_DIR="$T/build" FUZZ_BUILD_DIR="$T/build" "$T/tree/scripts/test" > "$T/out" 2>&1
rc=$?
check "test command without a filter runs the fuzz regression (exit $rc)" '((rc == 0)) && [[ -f $T/build/regression-ran ]]'
BUILD_DIR="$T/build" FUZZ_BUILD_DIR="$T/build" FAKE_FUZZ_EXIT=1 "$T/tree/scripts/test" > "$T/out" 2>&1
rc=$?
check "a fuzz finding fails the test command (exit $rc)" '((rc != 0))'
rm -f "$T/build/regression-ran"
BUILD_DIR="$T/build" FUZZ_BUILD_DIR="$T/build" "$T/tree/scripts/test" -R trivial_passes > "$T/out" 2>&1
check "a filtered run leaves the fuzz regression out" '[[ ! -f $T/build/regression-ran ]]'

for args in "" "start" "restart $T/build" "start $T/no-such-dir"; do
  # shellcheck disable=SC2086
  "$root/scripts/wine-session" $args > "$T/out" 2> "$T/err"
  rc=$?
  check "wine-session '$args' is refused with exit 2 (got $rc)" '((rc == 2))'
  check "wine-session '$args' says why (got '$(cat "$T/err")')" 'grep -q "usage: scripts/wine-session\|no build directory" "$T/err"'
done

# Stopping a session also ends a Wine program its server lost track of, and only one of that
# prefix: stand-ins that look like Wine programs (the name of their executable), one per prefix.
mkdir -p "$T/session/wineprefix" "$T/other-prefix" "$T/bin"
cp "$(command -v sleep)" "$T/bin/wine-lingering"
WINEPREFIX="$T/session/wineprefix" "$T/bin/wine-lingering" 300 &
lost=$!
WINEPREFIX="$T/other-prefix" "$T/bin/wine-lingering" 300 &
other=$!
"$root/scripts/wine-session" stop "$T/session" > "$T/out" 2>&1
rc=$?
check "wine-session stop succeeds without a server (got $rc)" '((rc == 0))'
# Ended means gone or a zombie not yet reaped; a kill takes effect at once, so a short poll does.
ended() { [[ ! -e /proc/$1 ]] || [[ $(awk '{print $3}' "/proc/$1/stat" 2>/dev/null) == Z ]]; }
for _ in $(seq 50); do ended "$lost" && break; sleep 0.1; done
check "wine-session stop ends a lost program of its prefix" 'ended "$lost"'
check "wine-session stop leaves another prefix's program alone" '! ended "$other"'
kill -9 "$lost" "$other" 2>/dev/null
wait "$lost" "$other" 2>/dev/null

echo "scripts: $passed passed, $failures failed"
((failures == 0))
