#!/usr/bin/env bash
# one_thread_model.sh NM BINARY...
# Fails when a Windows binary holds both of Asio's thread models: its POSIX
# threads, mutexes and events and its Windows ones. Asio picks one per
# translation unit from the headers that came first, and units that disagree
# lay out the same classes differently (memory corrupted at random, threads
# never joined), so the build fixes one model for every unit.
set -euo pipefail
nm="$1"; shift
status=0
for binary in "$@"; do
  symbols="$("$nm" -C "$binary")"
  posix="$(grep -c 'asio::detail::posix_\(thread\|mutex\|event\)' <<<"$symbols" || true)"
  windows="$(grep -c 'asio::detail::win_\(thread\|mutex\|event\)' <<<"$symbols" || true)"
  if [ "$posix" -gt 0 ] && [ "$windows" -gt 0 ]; then
    echo "$binary mixes Asio's thread models: $posix POSIX and $windows Windows symbols" >&2
    status=1
  else
    echo "$binary uses one Asio thread model"
  fi
done
exit "$status"
