#!/usr/bin/env bash
# A development hosted server on this machine, and this desktop paired with it.
#   start  starts it (once) on 127.0.0.1 and registers the company FRIGODEV
#   pair   issues a new desktop token and pairs this desktop with it
#   stop   stops it
# Everything lives in build/dev-hosted/: the server's data, its port, its pid
# and the company's credentials (credentials.json, owner-only).
set -euo pipefail
cd "$(dirname "$0")/.."

dir="build/dev-hosted"
exe="${TAVERNIL_EXE:-build/bin/tavernil}"
mkdir -p "$dir"
chmod 700 "$dir"

url() { echo "http://127.0.0.1:$(cat "$dir/port")"; }

running() { [ -f "$dir/pid" ] && kill -0 "$(cat "$dir/pid")" 2>/dev/null; }

json_field() {  # json_field FILE KEY
  python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))[sys.argv[2]])' "$1" "$2"
}

free_port() {
  python3 - "$1" <<'PY'
import socket, sys
p = int(sys.argv[1])
while True:
    s = socket.socket()
    try:
        s.bind(("127.0.0.1", p)); s.close(); print(p); break
    except OSError:
        p += 1
PY
}

start() {
  if running; then return 0; fi
  # The port is kept, so the paired desktop finds its server again.
  if [ ! -f "$dir/port" ]; then free_port 8765 > "$dir/port"; fi
  mkdir -p "$dir/data"
  SERVER_MODE=1 TAVERNIL_SERVER_DATA_DIR="$PWD/$dir/data" PORT="$(cat "$dir/port")" \
    nohup "$exe" --server-only --host 127.0.0.1 > "$dir/server.log" 2>&1 &
  echo $! > "$dir/pid"
  for _ in $(seq 1 100); do
    if curl -fsS "$(url)/health" > /dev/null 2>&1; then break; fi
    sleep 0.1
  done
  curl -fsS "$(url)/health" > /dev/null || { echo "O servidor de desenvolvimento não respondeu; veja $dir/server.log" >&2; exit 1; }
  register
}

register() {
  [ -f "$dir/credentials.json" ] && return 0
  local password
  password="$(python3 -c 'import secrets; print(secrets.token_urlsafe(18))')"
  local body
  body="$(python3 - "$password" <<'PY'
import json, sys
print(json.dumps({"company_id": "FRIGODEV", "name": "Frigorífico de Desenvolvimento",
                  "email": "dev@tavernil.invalid", "cpf_cnpj": "00000000000191", "password": sys.argv[1]}))
PY
)"
  local answer
  answer="$(curl -sS -X POST -H 'Content-Type: application/json' --data "$body" "$(url)/api/auth/register")"
  python3 - "$dir/credentials.json" "$password" "$answer" <<'PY'
import json, os, sys
path, password, answer = sys.argv[1], sys.argv[2], json.loads(sys.argv[3] or "{}")
token = answer.get("api_token") or (answer.get("company") or {}).get("api_token")
if not answer.get("success") or not token:
    sys.exit("Cadastro da empresa de desenvolvimento recusado: " + json.dumps(answer, ensure_ascii=False))
fd = os.open(path, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o600)
with os.fdopen(fd, "w") as f:
    json.dump({"company_id": "FRIGODEV", "email": "dev@tavernil.invalid", "password": password,
               "api_token": token}, f, indent=2)
PY
}

pair() {
  start
  local token answer
  token="$(json_field "$dir/credentials.json" api_token)"
  answer="$(curl -fsS -X POST -H "X-API-Token: $token" "$(url)/api/company/desktop-token/regenerate?company_id=FRIGODEV")"
  TAVERNIL_PAIR_TOKEN="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["desktop_token"])' "$answer")" \
  TAVERNIL_PAIR_PASSWORD="$(python3 -c 'import json,sys; print(json.loads(sys.argv[1])["confirm_password"])' "$answer")" \
  SERVER_URL="$(url)" "$exe" --pair
}

stop() {
  if running; then kill "$(cat "$dir/pid")"; fi
  rm -f "$dir/pid"
}

case "${1:-}" in
  start) start ;;
  pair) pair ;;
  stop) stop ;;
  *) echo "uso: $0 start|pair|stop" >&2; exit 2 ;;
esac
