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
  libssl-dev libzip-dev libutf8proc-dev libpugixml-dev pybind11-dev python3-dev libctemplate-dev libhiredis-dev libpcre2-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev prometheus wrk curl nodejs
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "Instalando pacotes: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
