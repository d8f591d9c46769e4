#!/bin/sh
# Payloads the packager must refuse, with a one-line reason and no installer written:
# - two names of one type that differ only in case (it stores names in upper case, so they
#   would collide in the resource directory and one payload would be dropped);
# - a B7 or BL setup resource that is itself named setup.exe, the file the installer expands
#   the cabinet into or has the previous setup write from the patch (Windows drops trailing dots
#   and spaces from a file name, so those spellings are the same file).
#   package_tarnwick_test.sh PACKAGER TARNWICK_EXE
set -u
packager=$1 tarnwick=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo one > "$work/one" && echo two > "$work/two"
failed=0

accepts() {  # accepts WHAT RESOURCE...
  what=$1; shift
  rm -f "$work/out.exe"
  if ! "$packager" --tarnwick "$tarnwick" --out "$work/out.exe" "$@" 2> "$work/err"; then
    echo "FAIL: $what was refused: $(cat "$work/err")"; failed=1
  fi
}

refuses() {  # refuses WHAT MESSAGE RESOURCE...
  what=$1 message=$2; shift 2
  rm -f "$work/out.exe"
  if "$packager" --tarnwick "$tarnwick" --out "$work/out.exe" "$@" 2> "$work/err"; then
    echo "FAIL: $what was accepted"; failed=1; return
  fi
  if [ "$(wc -l < "$work/err")" -ne 1 ] || ! grep -q "$message" "$work/err"; then
    echo "FAIL: $what: unexpected message: $(cat "$work/err")"; failed=1
  fi
  [ ! -e "$work/out.exe" ] || { echo "FAIL: $what: an installer was written anyway"; failed=1; }
}

archive="--resource B7 OSTREL.A $work/one"
accepts "the same name in two types" $archive --resource BN ostrel.a "$work/two"
refuses "a name given twice in one type" "given twice" $archive --resource B7 ostrel.a "$work/two"

# The uncompressed setup program is written as setup.exe whatever its name.
accepts "a BN setup named SETUP.EXE" $archive --resource BN SETUP.EXE "$work/two"
accepts "a BL setup named like setup.exe but longer" $archive --resource BL SETUP.EXE_ "$work/two"
for type in B7 BL; do
  for name in SETUP.EXE setup.exe "Setup.Exe." "SETUP.EXE. ."; do
    refuses "a $type setup named '$name'" "cannot be named SETUP.EXE" $archive --resource $type "$name" "$work/two"
  done
done

[ $failed -eq 0 ] && echo ok
exit $failed
