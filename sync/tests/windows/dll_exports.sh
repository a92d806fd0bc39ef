#!/usr/bin/env bash
# dll_exports.sh OBJDUMP DLL EXPORTS_TXT
# The DLL's export table holds exactly the names of the export list,
# undecorated, and the DLL imports nothing but Windows' own DLLs.
set -euo pipefail
objdump="$1" dll="$2" expected="$3"
top="$(cd "$(dirname "$0")/../../.." && pwd)"

actual="$("$objdump" -p "$dll" | awk '/\[Ordinal\/Name Pointer\] Table/ { table = 1; next }
                                     table && /^\t\[/ { print $NF; next }
                                     table { table = 0 }' | sort)"
missing="$(comm -13 <(echo "$actual") <(sort "$expected"))"
extra="$(comm -23 <(echo "$actual") <(sort "$expected"))"
[ -z "$missing" ] || { echo "missing exports:"; echo "$missing"; }
[ -z "$extra" ] || { echo "unexpected exports:"; echo "$extra"; }
[ -z "$missing$extra" ] || exit 1
echo "$(echo "$actual" | wc -l) exports, exactly the export list"
bash "$top/tests/windows/system_dlls_only.sh" "$objdump" "$dll"
