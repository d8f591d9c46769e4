#!/bin/sh
# Makes a delay-import library for one system DLL with every export of the toolchain's own
# import library, so that code linked against it calls through the delay-load helper.
#   make-delay-import-lib.sh NM DLLTOOL SYSTEM_IMPORT_LIB DLL_NAME OUTPUT
set -eu
nm=$1 dlltool=$2 system_lib=$3 dll=$4 out=$5
def=$out.def
{
  echo "LIBRARY $dll"
  echo "EXPORTS"
  "$nm" -g --defined-only "$system_lib" | sed -n 's/^[0-9a-fA-F]* I __imp_//p' | sort -u
} >"$def"
rm -f "$out"
"$dlltool" --output-delaylib "$out" --input-def "$def" --dllname "$dll"
