#!/bin/sh
# Checks the static import tables of the deliverables and prints them, one line per executable.
#   check_imports.sh [--delay-loaded=DLL,...] EXE... [--delay-loaded=DLL,...] EXE...
# Fails when an executable imports a DLL outside the system's own set (a mingw runtime DLL left
# behind by a non-static link, say), and when it imports statically a DLL named by the last
# --delay-loaded before it: those it must reach through the delay-load helper only, or every
# process pays for loading them at its start. "--delay-loaded=" clears the list.
allowed='^(kernel32|kernelbase|ntdll|user32|advapi32|shell32|ole32|oleaut32|shlwapi|version|winhttp|wtsapi32|userenv|dbghelp|cabinet|powrprof|bcrypt|crypt32|ws2_32|msvcrt|ucrtbase|rpcrt4|gdi32|comctl32|ostrel_elf|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
delay_loaded=
checked=0
for arg in "$@"; do
  case $arg in
    --delay-loaded=*)
      delay_loaded=$(printf '%s' "${arg#--delay-loaded=}" | tr 'A-Z,' 'a-z ')
      continue
      ;;
    -*)
      echo "usage: check_imports.sh [--delay-loaded=DLL,...] EXE..." >&2
      exit 2
      ;;
  esac
  exe=$arg
  checked=$((checked + 1))
  if [ ! -f "$exe" ]; then
    echo "$exe: no such file" >&2
    status=1
    continue
  fi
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
    for delayed in $delay_loaded; do
      if [ "$dll" = "${delayed%.dll}.dll" ]; then
        echo "$exe imports $dll statically, which is meant to be delay-loaded" >&2
        status=1
      fi
    done
  done
  echo "$exe: static imports: $(echo $dlls)"
done
if [ "$checked" -eq 0 ]; then
  echo "usage: check_imports.sh [--delay-loaded=DLL,...] EXE..." >&2
  exit 2
fi
exit $status
