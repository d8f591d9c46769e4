#!/bin/sh
# The packager stores names in upper case, so two names that differ only in case would collide
# in the resource directory; it must refuse them rather than keep one payload and drop the other.
#   package_tarnwick_test.sh PACKAGER TARNWICK_EXE
set -u
packager=$1 tarnwick=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo one > "$work/one" && echo two > "$work/two"

if ! "$packager" --tarnwick "$tarnwick" --out "$work/distinct.exe" \
    --resource B7 OSTREL.A "$work/one" --resource BN ostrel.a "$work/two"; then
  echo "FAIL: the same name in two types was refused"; exit 1
fi
if "$packager" --tarnwick "$tarnwick" --out "$work/twice.exe" \
    --resource B7 OSTREL.A "$work/one" --resource B7 ostrel.a "$work/two" 2> "$work/err"; then
  echo "FAIL: a name given twice in one type was accepted"; exit 1
fi
grep -q "given twice" "$work/err" || { echo "FAIL: unexpected message: $(cat "$work/err")"; exit 1; }
[ ! -e "$work/twice.exe" ] || { echo "FAIL: an installer was written anyway"; exit 1; }
echo ok
