#!/usr/bin/env bash
# Installs the Debian packages that building, running and testing Kelvaro need, and the browser
# test's npm package. Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
    g++ cmake ninja-build pkg-config clang-format
    libsdl2-dev                                    # window, GL context, frame clock
    libgl-dev libopengl-dev libegl-dev             # GL headers and the GLVND dispatch libraries
    libgl1-mesa-dri libegl-mesa0                   # Mesa's llvmpipe, for machines without a GPU or display
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
    libboost1.81-dev                               # Asio and Beast with C++20 coroutines
    rapidjson-dev
    libcli11-dev libtomlplusplus-dev               # command line and the TOML settings file
    libgtest-dev libbenchmark-dev
    clang-16 libclang-rt-16-dev                    # make fuzz: libFuzzer (clang-14 cannot instrument
                                                   # the server's coroutines)
    chromium espeak-ng                             # the viewer's browser test and its spoken microphone
)
# Node.js may come from elsewhere than Debian (its npm then comes with it); only a missing one is
# installed.
command -v npm >/dev/null || packages+=(nodejs npm)

missing=()
for package in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$package")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# playwright-core, pinned by package-lock.json; installed again only when the lock file changes.
stamp="$root/node_modules/.kelvaro-package-lock.json"
if ! cmp -s "$root/package-lock.json" "$stamp"; then
    echo "Installing the npm packages of package-lock.json"
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
    cp "$root/package-lock.json" "$stamp"
fi
