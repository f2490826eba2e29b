# Sourced by the scripts that start the development service (or another server that announces itself
# the same way).

# Waits up to ten seconds for "listening on HOST:PORT" as the first line of FILE; prints HOST:PORT.
wait_listening() {
  local file="$1" line
  for _ in $(seq 1 200); do
    line="$(head -n 1 "$file" 2>/dev/null || true)"
    case "$line" in "listening on "*) echo "${line#listening on }" && return 0 ;; esac
    sleep 0.05
  done
  return 1
}
