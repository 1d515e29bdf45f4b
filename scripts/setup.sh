#!/usr/bin/env bash
# Installs what the project needs from Debian's packages (Debian 12). Packages that are
# already installed are left alone; nothing is fetched when all are present.
set -euo pipefail

packages=(
  cmake make g++ pkg-config          # the build
  libinsighttoolkit5-dev             # ITK 5.2: images, image IO, filters
  octave liboctave-dev               # the host the modules are built and tested for
  elastix                            # the registration programs warpbridge runs
  googletest libgtest-dev            # unit tests of the work functions
  python3-pydicom                    # its sample DICOM files, read by voxfetch's tests
  libasan8 libubsan1                 # gcc's sanitizer runtimes: scripts/run-sanitizer-tests.sh
  clang-14 libclang-rt-14-dev        # libFuzzer, ASan, UBSan: scripts/fuzz-parser.sh
)

missing=()
for package in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "Installing: ${missing[*]}"
sudo=()
if [ "$(id -u)" -ne 0 ]; then
  sudo=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo[@]}" apt-get update -q
"${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
