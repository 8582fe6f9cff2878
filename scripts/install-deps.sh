#!/usr/bin/env bash
# Installs every Debian 12 package the project needs to build, run and test.
# Idempotent: it asks apt only for the packages that are missing, so a second run is quick.
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build ccache pkg-config git clang-format clang
  # desktop
  qt6-base-dev qt6-base-dev-tools qt6-translations-l10n libgl-dev libxkbcommon-dev fonts-roboto fonts-liberation2 fonts-noto-color-emoji xdg-user-dirs
  # web server and client
  librestinio-dev libasio-dev libhttp-parser-dev libfmt-dev libcurl4-openssl-dev
  # data
  libsqlite3-dev sqlite3 libsoci-dev libsoci-postgresql4.0 libsoci-sqlite3-4.0 libpq-dev postgresql nlohmann-json3-dev libspdlog-dev
  # documents and images
  libhpdf-dev libqpdf-dev libmupdf-dev libvips-dev libqrencode-dev poppler-utils
  # the rest of the stack
  libssl-dev libzip-dev libutf8proc-dev libpugixml-dev pybind11-dev python3-dev libctemplate-dev libhiredis-dev libpcre2-dev redis-server
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev prometheus wrk curl nodejs
  # pages: icons served by the web server; headless browser and QR reader for the page tests
  fonts-font-awesome chromium zbar-tools
)
# npm ships with some nodejs builds; Debian's own nodejs needs its npm package.
if ! command -v npm >/dev/null 2>&1; then PACKAGES+=(npm); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  echo "Instalando pacotes: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# Test tools from npm, kept inside the repository (git-ignored node_modules):
# playwright-core drives the system's chromium in the page tests.
BROWSER_TOOLS="$(dirname "$0")/../tests/browser"
if [ ! -f "$BROWSER_TOOLS/node_modules/playwright-core/package.json" ]; then
  npm ci --prefix "$BROWSER_TOOLS" --no-audit --no-fund
fi
