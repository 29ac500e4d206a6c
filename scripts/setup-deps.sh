#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the tests and the application use, and only
# those that are missing. Quiet when nothing is.
# With the argument `bench`, also the peers that `make bench` compares against.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config
  # engine
  libssl-dev libargon2-dev zlib1g-dev libdeflate-dev libisal-dev
  # tests and the build-time generators
  libgtest-dev python3 python3-zxcvbn
  # case-insensitive volumes for the extraction tests: vfat, or exFAT through FUSE
  dosfstools exfatprogs exfat-fuse
  # libFuzzer's runtime, for make fuzz (built with g++, so clang itself is not needed)
  libclang-rt-14-dev
  # the formatter of make format-check, the version the sources are formatted with
  clang-format-14
  # application
  qt6-base-dev qt6-declarative-dev qt6-declarative-dev-tools
  qml6-module-qtqml qml6-module-qtqml-models qml6-module-qtqml-workerscript
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-layouts
  qml6-module-qtquick-templates qml6-module-qtquick-window qml6-module-qtquick-shapes
  qml6-module-qttest libgl1-mesa-dri libegl1 libxkbcommon-x11-0 qt6-wayland
  fonts-dejavu-core fonts-noto-color-emoji
)

# Peers of the comparison in bench/peer_compare.py.
bench_packages=(p7zip-full pigz age openssl)
if [ "${1:-}" = bench ]; then
  packages+=("${bench_packages[@]}")
fi

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${db:Status-Abbrev}' "$p" 2>/dev/null || true)
  [[ "$status" == ii* ]] || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
