# Shell function for scripts that start a server in the background and wait
# for the line it prints once it is ready. Source it:
# . "$top/scripts/lib/wait_for_line.sh"

# wait_for_line FILE PATTERN SECONDS: waits up to SECONDS for a line of FILE
# to match the grep pattern PATTERN; fails when none does by then.
wait_for_line() {
  local file="$1" pattern="$2" tries=$(($3 * 20))
  for _ in $(seq "$tries"); do
    grep -q -- "$pattern" "$file" 2> /dev/null && return 0
    sleep 0.05
  done
  grep -q -- "$pattern" "$file" 2> /dev/null
}
