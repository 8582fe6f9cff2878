#!/usr/bin/env bash
# Installs what is missing, builds, and starts the office desktop.
set -euo pipefail
cd "$(dirname "$0")/.."

# The desktop is a window: without a display Qt cannot open it (and aborts).
if [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}${QT_QPA_PLATFORM:-}" ]; then
  echo "Nenhum display encontrado: o programa do escritório precisa de uma tela." >&2
  echo "Rode-o numa sessão gráfica (DISPLAY ou WAYLAND_DISPLAY definido) ou defina QT_QPA_PLATFORM=offscreen." >&2
  exit 1
fi

bash scripts/install-deps.sh
bash scripts/build.sh

# The desktop starts only when it is paired with a company. Without a server
# of its own (SERVER_URL, RENDER_SERVER_URL) it pairs with a development hosted
# server on this machine (scripts/dev-hosted.sh), started for the desktop and
# stopped with it; with one set, an unpaired desktop opens its pairing window.
user_dir="${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/Tavernil"
cfg="$user_dir/company_config.json"
recorded() {  # the paired file's value of a key, "" when there is none
  [ -f "$cfg" ] || return 0
  python3 -c 'import json,sys
try: print(json.load(open(sys.argv[1])).get(sys.argv[2]) or "")
except Exception: print("")' "$cfg" "$1"
}
if [ -z "${SERVER_URL:-}${RENDER_SERVER_URL:-}" ]; then
  dev_url=""
  [ -f build/dev-hosted/port ] && dev_url="http://127.0.0.1:$(cat build/dev-hosted/port)"
  # The development file of older trees carried a made-up token: pair instead.
  if [ ! -f "$cfg" ] || [ "$(recorded api_token)" = "desenvolvimento" ] || [ -z "$(recorded company_id)" ]; then
    bash scripts/dev-hosted.sh start
    bash scripts/dev-hosted.sh pair
    dev_url="http://127.0.0.1:$(cat build/dev-hosted/port)"
  elif [ -n "$dev_url" ] && [ "$(recorded server_url)" = "$dev_url" ]; then
    bash scripts/dev-hosted.sh start
  else
    dev_url=""
  fi
  if [ -n "$dev_url" ]; then
    trap 'bash scripts/dev-hosted.sh stop' EXIT
    SERVER_URL="$dev_url" build/bin/tavernil "$@"
    exit $?
  fi
fi

exec build/bin/tavernil "$@"
