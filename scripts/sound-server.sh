# Sourced by the test and CI scripts. ensure_sound_server starts a private PulseAudio daemon
# with a null sink (named "zqv_null") when no sound server answers, in its own runtime folder,
# and stops it when the calling shell exits. It exports PULSE_SERVER so that every client of
# the shell, whatever its XDG_RUNTIME_DIR, reaches that daemon.

# True when a sound server answers within two seconds. The client never starts a server itself
# (autospawn is off), so a missing server is not hidden by one started on the side.
sound_server_answers() {
  command -v pactl >/dev/null 2>&1 || return 1
  local conf
  conf="$(mktemp /tmp/zqv-pulse-client.XXXXXX)" || return 1
  printf 'autospawn = no\n' >"$conf"
  local info
  info="$(PULSE_CLIENTCONFIG="$conf" timeout 2 pactl info 2>/dev/null)"
  local status=$?
  rm -f "$conf"
  [ "$status" -eq 0 ] && printf '%s\n' "$info" | grep -q '^Server Name:'
}

stop_sound_server() {
  if [ -n "${ZQV_PULSE_KEEPER_PID:-}" ]; then
    kill "$ZQV_PULSE_KEEPER_PID" 2>/dev/null || true
    wait "$ZQV_PULSE_KEEPER_PID" 2>/dev/null || true
  fi
  if [ -n "${ZQV_PULSE_PID:-}" ]; then
    kill "$ZQV_PULSE_PID" 2>/dev/null || true
    wait "$ZQV_PULSE_PID" 2>/dev/null || true
  fi
  if [ -n "${ZQV_PULSE_DIR:-}" ]; then rm -rf "$ZQV_PULSE_DIR"; fi
  ZQV_PULSE_PID="" ZQV_PULSE_KEEPER_PID="" ZQV_PULSE_DIR=""
}

ensure_sound_server() {
  if sound_server_answers; then
    return 0
  fi
  if ! command -v pulseaudio >/dev/null 2>&1; then
    echo "sound-server: pulseaudio is not installed; speaking aloud uses the real-time null sink" >&2
    return 0
  fi
  ZQV_PULSE_DIR="$(mktemp -d /tmp/zqv-pulse.XXXXXX)"
  export XDG_RUNTIME_DIR="$ZQV_PULSE_DIR"
  export PULSE_RUNTIME_PATH="$ZQV_PULSE_DIR/pulse"
  unset PULSE_SERVER
  # As root the daemon warns that it is meant for a user session but runs. It reads no
  # configuration (-n), never exits on its own, writes no pid file and lets any client of its
  # private socket in, since the socket's folder is ours alone.
  HOME="$ZQV_PULSE_DIR" pulseaudio --daemonize=no --exit-idle-time=-1 -n \
    --use-pid-file=no --disallow-exit \
    --load="module-null-sink sink_name=zqv_null" \
    --load="module-native-protocol-unix auth-anonymous=1" \
    --log-target=file:"$ZQV_PULSE_DIR/pulse.log" >/dev/null 2>&1 &
  ZQV_PULSE_PID=$!
  trap stop_sound_server EXIT
  export PULSE_SERVER="unix:$ZQV_PULSE_DIR/pulse/native"
  for _ in $(seq 1 50); do
    if sound_server_answers; then
      pactl set-default-sink zqv_null >/dev/null 2>&1 || true
      # The null sink renders up to two seconds ahead unless a client asks for less, and a new
      # stream then waits that long for its first sample. A low-latency recording of its monitor
      # keeps it rendering in short blocks, as a sound card's driver does; suspending and
      # resuming the sink once the recording runs drops what it had rendered before.
      parec -d zqv_null.monitor --latency-msec=20 >/dev/null 2>&1 &
      ZQV_PULSE_KEEPER_PID=$!
      for _ in $(seq 1 50); do
        if pactl list short source-outputs 2>/dev/null | grep -q .; then break; fi
        sleep 0.02
      done
      pactl suspend-sink zqv_null 1 >/dev/null 2>&1 || true
      pactl suspend-sink zqv_null 0 >/dev/null 2>&1 || true
      echo "sound-server: started a private PulseAudio server (pid $ZQV_PULSE_PID) with a null sink"
      return 0
    fi
    if ! kill -0 "$ZQV_PULSE_PID" 2>/dev/null; then break; fi
    sleep 0.1
  done
  echo "sound-server: PulseAudio did not start:" >&2
  tail -5 "$ZQV_PULSE_DIR/pulse.log" >&2 || true
  stop_sound_server
  unset PULSE_SERVER
  return 1
}
