#!/usr/bin/env bash
# The Debian package as a user gets it. Builds it from the server-only preset (build-server, the
# build make run uses), unpacks it into a scratch folder, checks where its files are and what it
# depends on, then starts the unpacked program from another folder, as the systemd unit does, and
# fetches a frame while it records a video. The program finds its model and its publishing module
# through the installed layout (../share/kelvaro/ and ../lib/kelvaro/ from its own folder) since
# nothing is beside it.
#
#   tests/package/package_test.sh SOURCE_DIR [CMAKE]
set -euo pipefail
source_dir="$(cd "$1" && pwd)"
cmake="${2:-cmake}"

scratch="$(mktemp -d "${TMPDIR:-/tmp}/kelvaro-package.XXXXXX")"
server=""
cleanup() {
    if [ -n "$server" ]; then
        kill "$server" 2>/dev/null || true
        wait "$server" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
    echo "package test: $*" >&2
    exit 1
}

build="$source_dir/build-server"
rm -f "$build"/kelvaro_*.deb
if ! (cd "$source_dir" && "$cmake" --preset server && "$cmake" --build --preset server \
    --target package) >"$scratch/build.log" 2>&1; then
    cat "$scratch/build.log" >&2
    fail "building the package failed"
fi
deb=("$build"/kelvaro_*_"$(dpkg --print-architecture)".deb)
[ -f "${deb[0]}" ] || fail "no kelvaro_*.deb for this architecture in $build"
echo "built ${deb[0]##*/} ($(du -k "${deb[0]}" | cut -f1) KiB)"

# Files: the programs, the model, the manual and the unit, and nothing else (no tests or tools).
root="$scratch/root"
dpkg-deb -x "${deb[0]}" "$root"
for file in usr/bin/kelvaro usr/bin/kelvaro-rig usr/lib/kelvaro/kelvaro-publish.so \
    usr/share/kelvaro/resources/Resources/v3/Haru/Haru.model3.json \
    usr/share/doc/kelvaro/README.md usr/lib/systemd/user/kelvaro.service; do
    [ -f "$root/$file" ] || fail "$file is missing"
done
unexpected="$(find "$root" ! -type d -printf '%P\n' |
    grep -Ev '^usr/(bin/kelvaro(-rig)?$|lib/kelvaro/kelvaro-publish\.so$|share/kelvaro/|share/doc/kelvaro/|lib/systemd/user/kelvaro\.service$)' ||
    true)"
[ -z "$unexpected" ] || fail "files that are not Kelvaro's: $unexpected"

# The unit's command, which the program must accept, naming a program the package has.
unit="$root/usr/lib/systemd/user/kelvaro.service"
read -r -a command <<<"$(sed -n 's/^ExecStart=//p' "$unit")"
[ -x "$root${command[0]}" ] || fail "the unit starts ${command[0]}, which the package lacks"
grep -qx 'Restart=on-failure' "$unit" || fail "the unit does not restart a failed server"

depends="$(dpkg-deb -f "${deb[0]}" Depends)"
echo "Depends: $depends"
for package in libgl1-mesa-dri libegl-mesa0; do
    [[ ", $depends," == *", $package"[\ ,]* ]] || fail "Depends does not name $package"
done

# The packaged kelvaro-rig makes a model of the sample character's art.
"$root/usr/bin/kelvaro-rig" "$source_dir/assets/haru.svg" "$scratch/rigged" >"$scratch/rig.out" ||
    fail "kelvaro-rig failed: $(cat "$scratch/rig.out")"
[ -f "$scratch/rigged/haru.model3.json" ] || fail "kelvaro-rig wrote no haru.model3.json"

# Started from an empty folder, with no settings but the port and a recording from outside.
mkdir -p "$scratch/elsewhere"
while read -r variable; do unset "$variable"; done < <(compgen -e | grep '^KELVARO_' || true)
(cd "$scratch/elsewhere" && XDG_CACHE_HOME="$scratch/cache" \
    exec "$root${command[0]}" "${command[@]:1}" --port 0 --publish "$scratch/recording.ts") >"$scratch/out" 2>"$scratch/err" &
server=$!
ended() {
    kill -0 "$server" 2>/dev/null && return 1
    cat "$scratch/out" "$scratch/err" >&2
    fail "the installed program ended: $1"
}

port=""
for _ in $(seq 200); do
    port="$(sed -n 's|^Starting WebSocket server on ws://localhost:\([0-9]*\)$|\1|p' "$scratch/out")"
    [ -n "$port" ] && break
    ended "before listening" || sleep 0.1
done
[ -n "$port" ] || fail "no start-up line in 20 s: $(cat "$scratch/out" "$scratch/err")"

frame="$scratch/frame.jpg"
status=""
for _ in $(seq 300); do
    status="$(curl -s -o "$frame" -w '%{http_code}' "http://127.0.0.1:$port/frame.jpg" || true)"
    [ "$status" = 200 ] && break
    ended "before its first frame" || sleep 0.1
done
[ "$status" = 200 ] || fail "no frame in 30 s (last answer: $status): $(cat "$scratch/err")"
[ "$(head -c 3 "$frame" | od -An -tx1 | tr -d ' ')" = ffd8ff ] || fail "frame.jpg is not a JPEG"
echo "the installed program served a $(wc -c <"$frame")-byte frame on port $port"
for _ in $(seq 100); do
    [ "$(stat -c %s "$scratch/recording.ts" 2>/dev/null || echo 0)" -gt 10000 ] && break
    ended "while recording" || sleep 0.1
done
[ "$(stat -c %s "$scratch/recording.ts" 2>/dev/null || echo 0)" -gt 10000 ] ||
    fail "no video recorded in 10 s: $(cat "$scratch/err")"

# What apt would install on a fresh machine: every library the running server has mapped, the
# ones SDL and Mesa open themselves too and the publishing module's, belongs to a package that the
# Depends pull in.
mapped="$(awk -v own="$root/" '$6 ~ /^\/.*\.so/ && index($6, own) != 1 { print $6 }' \
    "/proc/$server/maps" | sort -u)"
# The dpkg database names some libraries under /lib, which is /usr/lib on a merged /usr.
paths="$(for path in $mapped; do
    echo "$path"
    case "$path" in /usr/lib/*) echo "${path#/usr}" ;; /lib/*) echo "/usr$path" ;; esac
done)"
# shellcheck disable=SC2086 # one path a word
dpkg -S $paths 2>/dev/null | grep -v '^diversion' >"$scratch/owners" || true
pulled_in="$(dpkg-query -W -f='${Package}\t${Provides}\t${Pre-Depends}, ${Depends}\n' |
    awk -F'\t' -v roots="$depends" '
        # Package names in a dependency field: "a (>= 1), b | c:any" gives a, b and c.
        function names(field, out,   count, i, parts, name) {
            gsub(/\([^)]*\)/, "", field)
            gsub(/:[a-z0-9]+/, "", field)
            count = split(field, parts, /[,|]/)
            for (i = 1; i <= count; i++) {
                name = parts[i]
                gsub(/[ \t]/, "", name)
                if (name != "")
                    out[name] = 1
            }
        }
        {
            depends[$1] = depends[$1] ", " $3
            split("", provided)
            names($2, provided)
            for (virtual in provided)
                providers[virtual] = providers[virtual] ", " $1
        }
        END {
            names(roots, start)
            for (name in start)
                queue[++queued] = name
            for (i = 1; i <= queued; i++) {
                if (queue[i] in seen)
                    continue
                seen[queue[i]] = 1
                split("", further)
                names(depends[queue[i]] providers[queue[i]], further)
                for (name in further)
                    if (!(name in seen))
                        queue[++queued] = name
            }
            for (name in seen)
                print name
        }')"
missing=""
for path in $mapped; do
    # Lines of "package[:arch][, package...]: path".
    owners="$(awk -v path="$path" '{
            at = index($0, ": /")
            file = substr($0, at + 2)
            wanted = path
            sub(/^\/usr\/lib\//, "/lib/", file)
            sub(/^\/usr\/lib\//, "/lib/", wanted)
            if (file == wanted)
                print substr($0, 1, at - 1)
        }' "$scratch/owners" | tr ',' '\n' | sed 's/:.*//; s/^ *//' | sort -u)"
    [ -n "$owners" ] || { missing+=" $path (no package)"; continue; }
    grep -qxF "$owners" <<<"$pulled_in" || missing+=" $path ($owners)"
done
[ -z "$missing" ] || fail "libraries the Depends do not pull in:$missing"
echo "$(wc -w <<<"$mapped") mapped libraries, all from packages the Depends pull in"
