#!/usr/bin/env bash
# Installs what the tool needs, builds it and starts it from the repository root,
# where the plantillas/ folder with the templates lies.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
"$root/scripts/install-deps.sh"
"$root/scripts/build.sh"
cd "$root"
exe="${BUILD_DIR:-$root/build}/app/tramiteLuma"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  exec xvfb-run -a "$exe" "$@"
fi
exec "$exe" "$@"
