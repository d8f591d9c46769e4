#!/bin/sh
# Checks the static import tables of the deliverables and prints them, one line per executable.
#   check_imports.sh [--static-only=DLL,...] [--delay-loaded=DLL,...] EXE...
# Fails when an executable imports a DLL outside the system's own set (a mingw runtime DLL left
# behind by a non-static link, say). With --static-only, the executables after it may import
# statically only the DLLs it names (every other DLL is reached through the delay-load helper,
# so that no process pays at its start for a library it may never call): a new static import
# fails the check by itself. With --delay-loaded, the executables after it must not import the
# named DLLs statically. Each option holds for the executables after it; an empty list clears it.
allowed='^(kernel32|kernelbase|ntdll|user32|advapi32|shell32|ole32|oleaut32|shlwapi|version|winhttp|wtsapi32|userenv|dbghelp|cabinet|powrprof|bcrypt|crypt32|ws2_32|msvcrt|ucrtbase|rpcrt4|gdi32|comctl32|ostrel_elf|api-ms-win-[a-z0-9-]+)\.dll$'
status=0
delay_loaded=
static_only=
checked=0
usage() {
  echo "usage: check_imports.sh [--static-only=DLL,...] [--delay-loaded=DLL,...] EXE..." >&2
  exit 2
}
for arg in "$@"; do
  case $arg in
    --delay-loaded=*)
      delay_loaded=$(printf '%s' "${arg#--delay-loaded=}" | tr 'A-Z,' 'a-z ')
      continue
      ;;
    --static-only=*)
      static_only=$(printf '%s' "${arg#--static-only=}" | tr 'A-Z,' 'a-z ')
      continue
      ;;
    -*) usage ;;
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
    if [ -n "$static_only" ]; then
      listed=
      for only in $static_only; do
        [ "$dll" = "${only%.dll}.dll" ] && listed=1
      done
      if [ -z "$listed" ]; then
        echo "$exe imports $dll statically, which only the delay-load helper may load" >&2
        status=1
      fi
    fi
  done
  echo "$exe: static imports: $(echo $dlls)"
done
[ "$checked" -eq 0 ] && usage
exit $status
