#!/usr/bin/env bash
# Runs a JVM with the JNI checks on: run_jvm_suite.sh JAVA ARGS...
#
# JNA 5.13's own dispatch code makes JNI calls after Java upcalls without
# checking for a pending exception, and its library load exceeds the default
# local-reference capacity; -Xcheck:jni warns about both on every call. Those
# warnings (and the Java or native stacks printed with them) are counted and left out
# of the log; every other finding of the checks is kept, and a fatal one
# ends the JVM with a failing status.
set -uo pipefail
java="$1"
shift
"$java" -Xcheck:jni "$@" 2>&1 | awk '
  /^WARNING in native method: JNI call made without checking exceptions when required to from / { skip = 1; n++; next }
  /^WARNING: JNI local refs: [0-9]+, exceeds capacity: [0-9]+$/ { skip = 1; n++; next }
  skip && (/^\t(at |- )/ || /^Native frames: / || /^[VCJjv]  \[/ || /^$/) { next }
  { skip = 0; print }
  END { if (n) printf "(%d warnings of -Xcheck:jni about JNA'"'"'s dispatch code left out of this log)\n", n }'
exit "${PIPESTATUS[0]}"
