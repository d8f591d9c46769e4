#!/bin/sh
# What the packager refuses, warns about and reports.
# - Refused, with one line on standard error (never a traceback), exit 1 and no installer
#   written: inputs it cannot read or that are not an x64 Windows program, a missing output
#   directory, names the resource directory cannot hold (a numeric id above 16 bits, a name over
#   65535 UTF-16 units, an RCDATA name that is not ASCII digits), two names of one type that
#   differ only in case (it stores names in upper case, so one payload would be dropped), and a
#   B7 or BL setup resource that is itself named setup.exe, the file the installer expands the
#   cabinet into or has the previous setup write from the patch (Windows drops trailing dots and
#   spaces from a file name, so those spellings are the same file).
# - Packed with a warning: payloads with which the installer can only exit 112 or 115.
# - Packed: one summary line on standard output and nothing on standard error.
#   package_tarnwick_test.sh PACKAGER TARNWICK_EXE
set -u
packager=$1 tarnwick=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo one > "$work/one" && echo two > "$work/two" && : > "$work/empty"
failed=0
fail() { echo "FAIL: $*"; failed=1; }

# packs WHAT WARNING RESOURCE...: packed; with an empty WARNING nothing may reach standard error,
# else every line there is a warning and one of them matches WARNING.
packs() {
  what=$1 warning=$2; shift 2
  rm -f "$work/out.exe"
  if ! "$packager" --tarnwick "$tarnwick" --out "$work/out.exe" "$@" > "$work/out" 2> "$work/err"; then
    fail "$what was refused: $(cat "$work/err")"; return 1
  fi
  [ -s "$work/out.exe" ] || fail "$what: no installer written"
  if [ "$(wc -l < "$work/out")" -ne 1 ] || ! grep -q "wrote $work/out.exe" "$work/out"; then
    fail "$what: not a one-line summary: $(cat "$work/out")"
  fi
  if [ -z "$warning" ]; then
    [ ! -s "$work/err" ] || fail "$what: unexpected output on standard error: $(cat "$work/err")"
  elif grep -qv '^package-tarnwick: warning: ' "$work/err" || ! grep -q "$warning" "$work/err"; then
    fail "$what: expected a warning \"$warning\", got: $(cat "$work/err")"
  fi
  return 0
}

# refuses WHAT MESSAGE ARGUMENT...; a later --out or --tarnwick replaces the default one.
refuses() {
  what=$1 message=$2; shift 2
  rm -f "$work/out.exe"
  if "$packager" --tarnwick "$tarnwick" --out "$work/out.exe" "$@" > "$work/out" 2> "$work/err"; then
    fail "$what was accepted"; return
  fi
  if [ "$(wc -l < "$work/err")" -ne 1 ] || ! grep -q "^package-tarnwick: error: .*$message" "$work/err"; then
    fail "$what: unexpected message: $(head -c 2000 "$work/err")"
  fi
  [ ! -s "$work/out" ] || fail "$what: a summary was printed: $(cat "$work/out")"
  [ ! -e "$work/out.exe" ] || fail "$what: an installer was written anyway"
}

# resource_table: the packed installer's resource directory as the binutils list it.
resource_table() { x86_64-w64-mingw32-objdump -p "$work/out.exe" | sed -n '/Resource Directory section/,$p'; }

archive="--resource B7 OSTREL.A $work/one"
setup="--resource BL SETUP.EX_ $work/two"

# Inputs.
refuses "a resource file that does not exist" "cannot read resource BN OSTREL.B: .*No such file" \
  $archive $setup --resource BN OSTREL.B "$work/missing"
refuses "a resource file that is a directory" "cannot read resource BN OSTREL.B" \
  $archive $setup --resource BN OSTREL.B "$work"
refuses "an output directory that does not exist" "there is no directory" \
  --out "$work/no/such/out.exe" $archive $setup
[ ! -e "$work/no" ] || fail "a missing output directory was created"
refuses "an output path that is a directory" "is a directory" --out "$work" $archive $setup
refuses "a --tarnwick that does not exist" "cannot read --tarnwick" --tarnwick "$work/missing.exe" $archive $setup
refuses "a --tarnwick that is not a program" "not a Windows program" --tarnwick "$work/one" $archive $setup
head -c 300 "$tarnwick" > "$work/cut.exe"
refuses "a --tarnwick cut short" "not a Windows program: cut short" --tarnwick "$work/cut.exe" $archive $setup
# The same program marked for ARM64: a PE32+ image, but not one the installer can be.
cp "$tarnwick" "$work/arm64.exe"
pe=$(od -An -tu4 -j60 -N4 "$work/arm64.exe" | tr -d ' ')
printf '\144\252' | dd of="$work/arm64.exe" bs=1 seek=$((pe + 4)) conv=notrunc 2>/dev/null
refuses "a --tarnwick for another machine" "not an x64 program (machine 0xaa64)" \
  --tarnwick "$work/arm64.exe" $archive $setup

# Names. str.isdigit takes superscripts (int() then fails) and other scripts' digits (int()
# reads them as ASCII digits); only ASCII digits make an id, and an id has 16 bits.
for name in ² ١ 1a ""; do
  refuses "RCDATA named '$name'" "RCDATA needs a numeric name" $archive $setup --resource RCDATA "$name" "$work/one"
done
refuses "an RCDATA id above 16 bits" "at most 65535" $archive $setup --resource RCDATA 65536 "$work/one"
refuses "a BN id above 16 bits" "at most 65535" $archive $setup --resource BN 70000 "$work/one"
if packs "the largest id" "" $archive $setup --resource RCDATA 65535 "$work/one"; then
  resource_table | grep -q 'Entry: ID: 0x00ffff' || fail "id 65535 is not in the resource directory"
fi
if packs "digit-like names in BN" "begins with neither" $archive $setup \
    --resource BN ² "$work/one" --resource BN ١ "$work/two"; then
  [ "$(resource_table | grep -c 'Entry: name: \[val: [0-9a-f]* len 1\]')" -eq 2 ] ||
    fail "² and ١ are not stored as names: $(resource_table)"
fi
long=$(head -c 65535 /dev/zero | tr '\0' A)
refuses "a name of 65536 units" "65536 UTF-16 units long" $archive $setup --resource BN "${long}A" "$work/one"
# Characters outside the Basic Multilingual Plane take two units each.
wide=$(python3 -c 'print("\U0001F600" * 32767 + "AA", end="")')
refuses "a name of 65536 units in 32769 characters" "65536 UTF-16 units long" \
  $archive $setup --resource BN "$wide" "$work/one"
packs "a name of 65535 units" "longer than the 259 units the installer holds" \
  $archive $setup --resource BN "OSTREL${long#??????}" "$work/one"

packs "the same name in two types" "more than one browser archive" $setup $archive --resource BN ostrel.a "$work/two"
refuses "a name given twice in one type" "given twice" $archive --resource B7 ostrel.a "$work/two"

# The uncompressed setup program is written as setup.exe whatever its name.
packs "a BN setup named SETUP.EXE" "" $archive --resource BN SETUP.EXE "$work/two"
packs "a BL setup named like setup.exe but longer" "" $archive --resource BL SETUP.EXE_ "$work/two"
for type in B7 BL; do
  for name in SETUP.EXE setup.exe "Setup.Exe." "SETUP.EXE. ."; do
    refuses "a $type setup named '$name'" "cannot be named SETUP.EXE" $archive --resource $type "$name" "$work/two"
  done
done

# Payloads with which the installer can only fail.
packs "no name that begins with ostrel or setup" "no resource name begins with OSTREL" --resource BN README "$work/one"
packs "no setup program" "no resource name begins with SETUP" $archive
packs "an unknown name beside a whole payload" "resource BN INSTALLER.BIN begins with neither OSTREL nor SETUP" \
  $archive $setup --resource BN installer.bin "$work/one"
packs "two setup programs" "more than one setup program" $archive $setup --resource BN SETUP.B "$work/one"
packs "an empty archive" "resource B7 OSTREL.A is empty" --resource B7 OSTREL.A "$work/empty" $setup

# What a working payload prints.
if packs "the shipped shape" "" $archive $setup --resource RCDATA 1 "$work/one"; then
  grep -q "B7 OSTREL.A (4 bytes), BL SETUP.EX_ (4 bytes), RCDATA 1 (4 bytes)" "$work/out" ||
    fail "the summary does not list the resources: $(cat "$work/out")"
fi

# The help describes every option and what the types and names mean.
if "$packager" --help > "$work/help" 2>&1; then
  for word in --out --resource --tarnwick B7 BL BN RCDATA ostrel setup 65535 warning "Exit status"; do
    grep -q -- "$word" "$work/help" || fail "--help does not mention $word"
  done
else
  fail "--help failed: $(cat "$work/help")"
fi

[ $failed -eq 0 ] && echo ok
exit $failed
