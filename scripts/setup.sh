#!/usr/bin/env bash
# Installs the Debian packages, and for the tests the npm packages, that one use of Kelvaro needs:
#
#   scripts/setup.sh USE...
#
#   run      build and run the server (make run)
#   package  that, and build its Debian package (make package)
#   test     that, and build everything and run the suite (make build, test, sanitize, bench)
#   fuzz     run, and build the libFuzzer targets with clang (make fuzz)
#
# Idempotent: when everything is present it only asks dpkg and returns.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"

run=(
    g++ cmake ninja-build pkg-config
    libsdl2-dev                                    # window, GL context, frame clock
    libgl-dev libopengl-dev libegl-dev             # GL headers and the GLVND dispatch libraries
    libgl1-mesa-dri libegl-mesa0                   # Mesa's llvmpipe, for machines without a GPU or display
    libopencv-core-dev libopencv-imgproc-dev libopencv-imgcodecs-dev
    libboost1.81-dev                               # Asio and Beast with C++20 coroutines
    rapidjson-dev
    libcli11-dev libtomlplusplus-dev               # command line and the TOML settings file
    librsvg2-dev libpugixml-dev libzip-dev         # kelvaro-rig: reads SVG and OpenRaster art
    libavcodec-dev libavformat-dev libavutil-dev libswscale-dev  # --publish: H.264 (libx264), FLV, MPEG-TS
)
# CPack's DEB generator: dpkg-shlibdeps (dpkg-dev) works out the Depends, `file` finds the programs.
package=(dpkg-dev file)
test=(
    libgtest-dev libbenchmark-dev clang-format
    chromium espeak-ng                             # the viewer's browser test and its spoken microphone
    curl                                           # the package test's request for a frame
    webp                                           # img2webp: the avatar report's animated preview
    python3 python3-websockets                     # the Python example's test
    nginx-light libnginx-mod-rtmp ffmpeg           # the publishing tests' RTMP server, ffprobe
    openssl                                        # their TLS server with an untrusted certificate
)
# libFuzzer; clang-14 cannot instrument the server's coroutines.
fuzz=(clang-16 libclang-rt-16-dev)

[ $# -gt 0 ] || { echo "usage: scripts/setup.sh run|package|test|fuzz..." >&2; exit 2; }
packages=("${run[@]}")
npm_packages=false
for use in "$@"; do
    case "$use" in
        run) ;;
        package) packages+=("${package[@]}") ;;
        test)
            # The suite builds and installs the package too.
            packages+=("${package[@]}" "${test[@]}")
            # Node.js may come from elsewhere than Debian (its npm then comes with it); only a
            # missing one is installed.
            command -v npm >/dev/null || packages+=(nodejs npm)
            npm_packages=true
            ;;
        fuzz) packages+=("${fuzz[@]}") ;;
        *) echo "setup: '$use' is not one of run, package, test, fuzz" >&2; exit 2 ;;
    esac
done

missing=()
for name in $(printf '%s\n' "${packages[@]}" | sort -u); do
    status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || true)
    [ "$status" = installed ] || missing+=("$name")
done
if [ ${#missing[@]} -gt 0 ]; then
    echo "Installing: ${missing[*]}"
    sudo=""
    [ "$(id -u)" -eq 0 ] || sudo="sudo"
    export DEBIAN_FRONTEND=noninteractive
    $sudo apt-get update -qq
    # Installing nginx would start it as a system service on port 80 where services run; the tests
    # start their own on a port of their own. A policy-rc.d that refuses every start (status 101)
    # keeps the install from starting any daemon, and goes again afterwards unless it was there.
    policy=/usr/sbin/policy-rc.d
    if [ ! -e "$policy" ]; then
        printf '#!/bin/sh\nexit 101\n' | $sudo tee "$policy" >/dev/null
        $sudo chmod +x "$policy"
        trap '$sudo rm -f "$policy"' EXIT
    fi
    $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi

# playwright-core, pinned by package-lock.json; installed again only when the lock file changes.
stamp="$root/node_modules/.kelvaro-package-lock.json"
if $npm_packages && ! cmp -s "$root/package-lock.json" "$stamp"; then
    echo "Installing the npm packages of package-lock.json"
    (cd "$root" && npm ci --no-audit --no-fund --loglevel=error </dev/null)
    cp "$root/package-lock.json" "$stamp"
fi
