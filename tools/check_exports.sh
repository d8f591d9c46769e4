#!/bin/sh
# Fails unless the launcher's export table names exactly the functions other modules of the
# process look up in it.
exe=$1
expected='GetHandleVerifier GetPakFileHashes IsSandboxedProcess sqlite3_dbdata_init'
actual=$(x86_64-w64-mingw32-objdump -p "$exe" |
  sed -n '/^\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[[[:space:]]*[0-9]*\][[:space:]]*//p' | sort | tr '\n' ' ' | sed 's/ $//')
echo "$exe exports: $actual"
if [ "$actual" != "$expected" ]; then
  echo "$exe must export exactly: $expected" >&2
  exit 1
fi
