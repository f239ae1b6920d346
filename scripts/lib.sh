# Shared by scripts/run and scripts/test. Sourced, not run.

ZUMI_ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# zumi_install_packages LIST... — installs the Debian packages named in the
# given lists (files under scripts/) that are missing, running
# `apt-get update` once and only when something must be installed.
zumi_install_packages() {
  local missing=() pkg list
  local cmd
  for list in "$@"; do
    while read -r pkg; do
      [[ -z "$pkg" || "$pkg" == \#* ]] && continue
      cmd=""
      if [[ "$pkg" == *:* ]]; then
        cmd="${pkg#*:}"
        pkg="${pkg%%:*}"
        command -v "$cmd" >/dev/null 2>&1 && continue
      fi
      if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q "install ok installed"; then
        missing+=("$pkg")
      fi
    done < "$ZUMI_ROOT/scripts/$list"
  done
  [[ ${#missing[@]} -eq 0 ]] && return 0
  local sudo=()
  [[ $(id -u) -ne 0 ]] && sudo=(sudo)
  echo "Instalando paquetes: ${missing[*]}" >&2
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -q >&2
  "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
}

# zumi_configure DIR [cmake options...]
zumi_configure() {
  local dir="$1"
  shift
  cmake -S "$ZUMI_ROOT" -B "$ZUMI_ROOT/$dir" -G Ninja "$@" >&2
}
