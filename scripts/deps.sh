#!/usr/bin/env bash
# Installs, from Debian's packages, whatever Vostrel needs that is not there yet.
#   scripts/deps.sh run    what building and running the program needs
#   scripts/deps.sh test   the above plus what the test suite needs (the sanitizer
#                          runtimes come with the compiler)
#   scripts/deps.sh fuzz   what building and running the program needs, plus clang for
#                          the fuzz targets
set -euo pipefail

what=${1:-run}

build_pkgs=(
  build-essential cmake ninja-build pkg-config git
  qt6-base-dev qt6-multimedia-dev qt6-qpa-plugins libgl-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev libopencv-videoio-dev
  portaudio19-dev libasound2-dev libjack-jackd2-dev
  libwebrtc-audio-processing-dev
  libopus-dev libvpx-dev libssl-dev
  fonts-dejavu-core
)
runtime_pkgs=(
  ffmpeg libasound2-plugins fonts-noto-color-emoji
)
test_pkgs=(
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xauth
  pulseaudio pulseaudio-utils alsa-utils sox
  desktop-file-utils appstream dpkg-dev man-db
  iproute2
  espeak-ng lintian
  dbus-daemon
  fonts-urw-base35
)

# clang with its libFuzzer and sanitizer runtimes; llvm for llvm-symbolizer, which turns
# the addresses in a finding's stack trace into file and line.
fuzz_pkgs=(
  clang libclang-rt-14-dev llvm
)

pkgs=("${build_pkgs[@]}" "${runtime_pkgs[@]}")
if [[ "$what" == test ]]; then
  pkgs+=("${test_pkgs[@]}")
fi
if [[ "$what" == fuzz ]]; then
  pkgs+=("${fuzz_pkgs[@]}")
fi

missing=()
for p in "${pkgs[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "Installing missing packages: ${missing[*]}"
sudo_cmd=()
if [[ $(id -u) -ne 0 ]]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
