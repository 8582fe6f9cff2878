#!/usr/bin/env bash
# Which layer may include which: every include runs downwards, towards core.
# Prints each include that runs the wrong way and fails when there is one.
#   bash tests/layers/check_layers.sh [src folder]
set -uo pipefail
cd "${1:-$(dirname "$0")/../../src}" || exit 2

failed=0
# forbid "<folders>" "<included path pattern>" "<rule>"
forbid() {
  local hits
  # shellcheck disable=SC2086
  hits="$(grep -rnE --include='*.cpp' --include='*.hpp' --include='*.h' \
            "^[[:space:]]*#[[:space:]]*include[[:space:]]*[<\"]($2)" $1 2>/dev/null)"
  if [ -n "$hits" ]; then
    printf '== %s\n%s\n' "$3" "$hits"
    failed=1
  fi
}

outside_ui="$(find . -mindepth 1 -maxdepth 1 -type d ! -name ui -printf '%P ')"
forbid "$outside_ui" 'Q[A-Za-z]+>|Qt[A-Za-z]*/|ui/' "Qt and the desktop's headers stay in src/ui/"
forbid core 'store/|documents/|models/|server/|admin/|app/|ui/' "core/ sees nothing above it"
forbid core 'sync/' "core/ never sees the cloud link: it announces through notices the cloud link sets"
forbid store 'sync/|documents/|models/|server/|admin/|app/|ui/' "store/ sees core/ only; the cloud link above hears it through its notices"
forbid sync 'documents/|models/|server/|admin/|app/|ui/' "sync/ sees core/ and store/"
forbid "documents models" 'server/|admin/|app/|ui/' "documents/ and models/ never see the server or the desktop"
forbid "server/web server/middleware" \
  'store/|documents/|models/|app/|server/routes/|server/services/|server/tenant/|admin/' \
  "the HTTP layer gets the company and the session through injected functions"

[ "$failed" -eq 0 ] && echo "layers: every include runs downwards"
exit "$failed"
