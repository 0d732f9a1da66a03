# Sourced by the test and CI scripts. ensure_sound_server starts a private PulseAudio daemon
# with a null sink (named "zqv_null") when no sound server answers, in its own runtime folder,
# and stops it when the calling shell exits.
ensure_sound_server() {
  if command -v pactl >/dev/null 2>&1 && pactl info >/dev/null 2>&1; then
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
  pulseaudio --daemonize=no --exit-idle-time=-1 -n \
    --load="module-null-sink sink_name=zqv_null" \
    --load=module-native-protocol-unix \
    --log-target=file:"$ZQV_PULSE_DIR/pulse.log" >/dev/null 2>&1 &
  ZQV_PULSE_PID=$!
  trap 'kill "$ZQV_PULSE_PID" 2>/dev/null || true; wait "$ZQV_PULSE_PID" 2>/dev/null || true; rm -rf "$ZQV_PULSE_DIR"' EXIT
  for _ in $(seq 1 50); do
    if pactl info >/dev/null 2>&1; then
      pactl set-default-sink zqv_null >/dev/null 2>&1 || true
      echo "sound-server: started a private PulseAudio server (pid $ZQV_PULSE_PID) with a null sink"
      return 0
    fi
    sleep 0.1
  done
  echo "sound-server: PulseAudio did not start; see $ZQV_PULSE_DIR/pulse.log" >&2
  return 1
}
