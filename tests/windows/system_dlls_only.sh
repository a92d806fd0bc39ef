#!/usr/bin/env bash
# system_dlls_only.sh OBJDUMP PROGRAM-OR-DLL...
# Fails when a Windows binary imports a DLL that Windows itself does not
# ship (the mingw runtime's libstdc++, libgcc or libwinpthread, or a
# dependency's DLL), which the host's machine would not have.
set -euo pipefail
objdump="$1"; shift
declare -A system_dll
for dll in advapi32 bcrypt bcryptprimitives crypt32 gdi32 iphlpapi kernel32 msvcrt mswsock ncrypt \
           ntdll ole32 oleaut32 rpcrt4 secur32 shell32 user32 ws2_32; do
  system_dll[$dll.dll]=1
done
status=0
for binary in "$@"; do
  dlls="$("$objdump" -p "$binary" | awk '/DLL Name:/ { print tolower($3) }')"
  [ -n "$dlls" ] || { echo "$binary: no imports found" >&2; status=1; continue; }
  foreign=0
  for dll in $dlls; do
    if [ -z "${system_dll[$dll]:-}" ] && [[ "$dll" != api-ms-win-* ]]; then
      echo "$binary imports $dll, which is not part of Windows" >&2
      foreign=1
    fi
  done
  if [ "$foreign" -eq 0 ]; then echo "$binary imports only Windows DLLs:" $dlls; else status=1; fi
done
exit "$status"
