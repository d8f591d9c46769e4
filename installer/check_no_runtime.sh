#!/bin/sh
# The installer starts without a C runtime: its imports must be exactly the three system
# libraries it calls, so a runtime pulled in by accident (msvcrt, a start-up object) shows here.
dlls=$(x86_64-w64-mingw32-objdump -p "$1" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z' | sort | tr '\n' ' ')
echo "$1 imports: $dlls"
[ "$dlls" = "advapi32.dll kernel32.dll shell32.dll " ]
