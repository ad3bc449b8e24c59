#!/usr/bin/env bash
# Writes the avatar report into docs/avatar-report/: espeak-ng speaks a few sentences into a WAV
# file, avatar_report records the built program left alone and speaking them and runs the model
# offline, and img2webp joins the preview's frames into an animation. `make avatar-report` calls it
# after building; it takes about a minute and a half.
#
#   tools/avatar_report/run.sh [BUILD_FOLDER]          (build/ by default)
#
# AVATAR_REPORT names another output folder. The program listens on a port the system picks.
set -euo pipefail

root="$(cd "$(dirname "$0")/../.." && pwd)"
build="$(cd "${1:-$root/build}" && pwd)"
out="${AVATAR_REPORT:-$root/docs/avatar-report}"
work="$build/avatar-report"
model="$root/resources/Resources/v3/Haru/Haru.model3.json"

for program in kelvaro tools/avatar_report/avatar_report; do
    [ -x "$build/$program" ] || { echo "avatar-report: $build/$program is not built" >&2; exit 1; }
done
for command in espeak-ng img2webp; do
    command -v "$command" >/dev/null ||
        { echo "avatar-report: $command is missing (scripts/setup.sh test installs it)" >&2; exit 1; }
done

mkdir -p "$work" "$out"
espeak-ng -w "$work/speech.wav" "Hello there, it is good to see you again. \
I have been thinking about the weather all morning, and I believe it will rain before noon. \
Would you like to hear a story about a small fox who lived by the river? \
Every evening she counted the boats as they drifted slowly home, \
and then she curled up under the old willow and fell asleep."

"$build/tools/avatar_report/avatar_report" --program "$build/kelvaro" --model "$model" \
    --speech "$work/speech.wav" --out "$out" --preview-frames "$work/preview"

img2webp -loop 0 -lossy -q 60 -m 6 -d 67 "$work"/preview/*.png -o "$out/preview.webp" >/dev/null
echo "wrote $out"
