#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing the tool need, when missing.
set -euo pipefail

packages=(
  g++ cmake make pkg-config
  qt6-base-dev qt6-base-dev-tools libgl-dev
  libsqlite3-dev
  libcurl4-openssl-dev libssl-dev
  libgmime-3.0-dev libicu-dev
  qt6-translations-l10n
  libreoffice-calc-nogui libreoffice-dev
  libzip-dev libxml2-dev zlib1g-dev
  libfuse3-dev fuse3
  xvfb xauth
  squid apache2-utils
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -gt 0 ]; then
  sudo=""
  [ "$(id -u)" -ne 0 ] && sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get update -q
  $sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
fi
