#!/bin/sh
# Fails when an executable imports a DLL outside the system's own set (a mingw runtime DLL
# left behind by a non-static link, say).
allowed='^(kernel32|kernelbase|ntdll|user32|advapi32|shell32|ole32|oleaut32|shlwapi|version|winhttp|wtsapi32|userenv|dbghelp|cabinet|powrprof|bcrypt|crypt32|ws2_32|msvcrt|ucrtbase|rpcrt4|gdi32|comctl32|ostrel_elf|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
for exe in "$@"; do
  dlls=$(x86_64-w64-mingw32-objdump -p "$exe" | sed -n 's/^[[:space:]]*DLL Name: //p' | tr 'A-Z' 'a-z')
  if [ -z "$dlls" ]; then
    echo "$exe: no import table found" >&2
    status=1
  fi
  for dll in $dlls; do
    if ! printf '%s\n' "$dll" | grep -Eq "$allowed"; then
      echo "$exe imports $dll, which is not a system DLL" >&2
      status=1
    fi
  done
  echo "$exe: $(echo $dlls)"
done
exit $status
