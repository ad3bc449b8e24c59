#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kelvaro need.
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail

packages=(
    g++ cmake ninja-build pkg-config clang-format
    libsdl2-dev                                    # window, GL context, frame clock
    libgl-dev libopengl-dev libegl-dev             # GL headers and the GLVND dispatch libraries
    libgl1-mesa-dri libegl-mesa0                   # Mesa's llvmpipe, for machines without a GPU or display
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
    libboost1.81-dev                               # Asio and Beast with C++20 coroutines
    rapidjson-dev
    libgtest-dev libbenchmark-dev
)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing: ${missing[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
