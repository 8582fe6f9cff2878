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

# The desktop starts only when it is paired with a company. Until the pairing
# window exists, a development paired-company file is written when none exists.
user_dir="${LOCALAPPDATA:-${XDG_DATA_HOME:-$HOME/.local/share}}/Tavernil"
if [ ! -f "$user_dir/company_config.json" ]; then
  mkdir -p "$user_dir"
  cat > "$user_dir/company_config.json" <<'JSON'
{
  "company_id": "00000000000191",
  "company_name": "Frigorífico de Desenvolvimento",
  "api_token": "desenvolvimento"
}
JSON
  chmod 600 "$user_dir/company_config.json"
  echo "Arquivo de empresa de desenvolvimento criado em $user_dir/company_config.json"
fi

exec build/bin/tavernil "$@"
