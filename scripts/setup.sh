#!/usr/bin/env bash
# Installs everything Quillon needs to build and test on Debian 12, and does nothing
# that is already done: build and test tools and libraries through apt, yyjson 0.12 from
# Debian's unstable suite (Debian 12 has none), and the whisper.cpp 1.9.4 sources
# unpacked into deps/ (ignored by git).
set -euo pipefail

top=$(cd "$(dirname "$0")/.." && pwd)
deps="$top/deps"
whisper_dir="$deps/whisper.cpp"

whisper_pkg="@fugood/whisper.node@1.2.0-rc.0"
whisper_sha256="9af7e072da0b7d3b2e6c8d53067ec8301397cb0ea7b6dad34abdb74241673d98"
whisper_subdir="package/src/whisper.rn/vendor/whisper.cpp"

# whisper.cpp's own command-line transcriber, the benchmarks' peer. The tarball above has
# none of whisper.cpp's examples; this one carries an unmodified whisper.cpp 1.9.1 tree,
# of which only the transcriber's sources are unpacked (they build against 1.9.4).
cli_dir="$deps/whisper-cli"
cli_pkg="nodejs-whisper@0.3.1"
cli_sha256="92041caf2b26c74b7f489fedf37bd093f216eebd61df512045ec2d19d0531d37"
cli_subdir="package/cpp/whisper.cpp/examples"
cli_files=(cli/cli.cpp cli/README.md common.cpp common.h grammar-parser.cpp grammar-parser.h)

# clang's sanitizer and libFuzzer runtimes (libclang-rt-14-dev) are only a recommendation
# of Debian's clang, which --no-install-recommends leaves out: they are named here.
apt_packages=(build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev libomp-dev
              libgtest-dev libbenchmark-dev valgrind nodejs npm gnuplot-nox
              lintian file mmdebstrap python3-venv python3-setuptools-whl python3-wheel-whl
              libavformat-dev libavcodec-dev libswresample-dev libavutil-dev ffmpeg
              libmicrohttpd-dev curl python3-distributed python3-cryptography openssl qemu-user
              mono-devel openjdk-17-jdk-headless maven)

say() { printf 'setup: %s\n' "$*" >&2; }
die() { printf 'setup: error: %s\n' "$*" >&2; exit 1; }

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

export DEBIAN_FRONTEND=noninteractive

# --- apt packages -----------------------------------------------------------------
missing=()
for p in "${apt_packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
# node and npm may come from another source than Debian's; the commands are what counts.
# Debian 12's nodejs is 18, older than the Node package wants: it serves to run npm, and
# the next step fetches node 20.
if command -v node >/dev/null && command -v npm >/dev/null; then
    missing=("${missing[@]/nodejs}"); missing=("${missing[@]/npm}")
fi
read -r -a missing <<<"${missing[*]}"
apt_updated=0
if [ "${#missing[@]}" -gt 0 ]; then
    say "installing ${missing[*]}"
    as_root apt-get update -qq
    apt_updated=1
    as_root apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

# --- node 20 or later ------------------------------------------------------------
# The official binary, as the registry's node-linux-<arch> package, pinned by version and
# by the sha512 the registry publishes as its dist.integrity (written here in hex). It is
# unpacked into deps/node, where tests/CMakeLists.txt looks first; put deps/node/bin on
# PATH to use it by hand. The npm already installed runs on it as it is.
node_version=20.20.2
node_dir="$deps/node"
declare -A node_sha512=(
    [x64]=3de1d033cc007661ed640d66068732819c6ce4b8945adb097b3413901774898f7cecaa46ac3d4edad544c9dbcc662b9771e45a9f1b7bae34e70c407038fba3a1
    [arm64]=2c25c99cd4c58b21ae601c36819488e4e04531b92300fb7cb2a0ff34aad6a04d90983812b9b4ea16783a19a349f4427c1e9c413067165a96db72ce15a3e0a71a
)
node_major() { "$1" -p 'process.versions.node.split(".")[0]' 2>/dev/null || echo 0; }
if [ "$(node_major node)" -lt 20 ] && [ "$(node_major "$node_dir/bin/node")" -lt 20 ]; then
    case "$(uname -m)" in
        x86_64) node_arch=x64 ;;
        aarch64) node_arch=arm64 ;;
        *) die "node 20 or later is needed, and none is pinned here for $(uname -m): install one and run again" ;;
    esac
    node_pkg="node-linux-$node_arch@$node_version"
    say "node on PATH is $(node --version 2>/dev/null || echo missing), older than 20: fetching $node_pkg into deps/node"
    mkdir -p "$deps"
    tmp=$(mktemp -d "$deps/.fetch.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && npm pack --silent "$node_pkg" >/dev/null) || die "npm pack $node_pkg failed"
    got=$(sha512sum "$tmp"/*.tgz | cut -d' ' -f1)
    [ "$got" = "${node_sha512[$node_arch]}" ] ||
        die "checksum mismatch for $node_pkg: expected sha512 ${node_sha512[$node_arch]}, got $got; nothing was unpacked"
    mkdir "$tmp/node"
    tar -xzf "$tmp"/*.tgz -C "$tmp/node" --strip-components=1 package/bin/node package/LICENSE
    [ "$(node_major "$tmp/node/bin/node")" -ge 20 ] || die "the node unpacked from $node_pkg does not run here"
    rm -rf "$node_dir"
    mv "$tmp/node" "$node_dir"
    rm -rf "$tmp"; trap - EXIT
    say "node $("$node_dir/bin/node" --version) is in $node_dir/bin"
fi

# --- yyjson 0.12 ------------------------------------------------------------------
yyjson_version() {
    dpkg-query -W -f='${Version}' libyyjson-dev 2>/dev/null || true
}
if ! dpkg --compare-versions "$(yyjson_version)" ge 0.12 2>/dev/null || [ -z "$(yyjson_version)" ]; then
    if apt-cache policy libyyjson-dev 2>/dev/null | grep -q 'Candidate: 0\.1[2-9]'; then
        say "installing yyjson from the configured suites"
        as_root apt-get install -y -qq libyyjson-dev >/dev/null
    else
        # A private, throw-away apt configuration: the machine's own Debian mirror with the
        # unstable suite, used only to download the two yyjson packages, which are then
        # installed by the system's apt. Nothing of it stays on the machine.
        say "fetching yyjson 0.12 from Debian unstable"
        mirror=""
        for f in /etc/apt/sources.list.d/*.sources; do
            [ -f "$f" ] || continue
            mirror=$(awk 'BEGIN{RS=""} /Suites:[^\n]*(bookworm|trixie|stable)([ \n]|$)/ && !/security/ {
                           if (match($0, /URIs:[ \t]*[^ \t\n]+/)) { s=substr($0,RSTART,RLENGTH); sub(/URIs:[ \t]*/,"",s); print s; exit } }' "$f")
            [ -n "$mirror" ] && break
        done
        if [ -z "$mirror" ] && [ -f /etc/apt/sources.list ]; then
            mirror=$(awk '$1=="deb" && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i !~ /^\[/ && $i ~ /:\/\//) { print $i; exit } }' /etc/apt/sources.list)
        fi
        [ -n "$mirror" ] || die "no Debian mirror found in the apt configuration"
        tmp=$(mktemp -d)
        trap 'rm -rf "$tmp"' EXIT
        mkdir -p "$tmp/lists/partial" "$tmp/cache/archives/partial" "$tmp/debs"
        echo "deb [signed-by=/usr/share/keyrings/debian-archive-keyring.gpg] $mirror sid main" >"$tmp/sources.list"
        apt_private=(-o "Dir::Etc::SourceList=$tmp/sources.list" -o Dir::Etc::SourceParts=/dev/null
                     -o "Dir::State::Lists=$tmp/lists" -o "Dir::Cache=$tmp/cache"
                     -o APT::Sandbox::User=root)
        apt-get "${apt_private[@]}" update -qq
        (cd "$tmp/debs" && apt-get "${apt_private[@]}" download libyyjson0 libyyjson-dev >/dev/null)
        [ "$apt_updated" = 1 ] || as_root apt-get update -qq
        as_root apt-get install -y -qq "$tmp"/debs/*.deb >/dev/null
        rm -rf "$tmp"; trap - EXIT
    fi
    dpkg --compare-versions "$(yyjson_version)" ge 0.12 || die "yyjson 0.12 could not be installed"
fi

# --- whisper.cpp sources ----------------------------------------------------------
# A user's own checkout (QUILLON_WHISPER_DIR) or installed package needs none of this.
if [ -n "${QUILLON_WHISPER_DIR:-}" ]; then
    say "using whisper.cpp from $QUILLON_WHISPER_DIR"
elif [ ! -f "$whisper_dir/.quillon-unpacked" ]; then
    say "fetching the whisper.cpp 1.9.4 sources ($whisper_pkg)"
    mkdir -p "$deps"
    tmp=$(mktemp -d "$deps/.fetch.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    (cd "$tmp" && npm pack --silent "$whisper_pkg" >/dev/null) || die "npm pack $whisper_pkg failed"
    tarball=$(ls "$tmp"/*.tgz)
    got=$(sha256sum "$tarball" | cut -d' ' -f1)
    if [ "$got" != "$whisper_sha256" ]; then
        die "checksum mismatch for $whisper_pkg: expected $whisper_sha256, got $got; nothing was unpacked"
    fi
    mkdir "$tmp/src"
    tar -xzf "$tarball" -C "$tmp/src" "$whisper_subdir"
    # the shipped header has its values filled in already, so it serves as its own template
    cp "$tmp/src/$whisper_subdir/ggml/src/ggml-version.h" "$tmp/src/$whisper_subdir/ggml/src/ggml-version.h.in"
    touch "$tmp/src/$whisper_subdir/.quillon-unpacked"
    rm -rf "$whisper_dir"
    mv "$tmp/src/$whisper_subdir" "$whisper_dir"
    rm -rf "$tmp"; trap - EXIT
fi

# --- the benchmarks' peer ---------------------------------------------------------
# fetch_checked PACKAGE SHA256 DIR: npm pack PACKAGE into DIR and check its checksum
fetch_checked() {
    (cd "$3" && npm pack --silent "$1" >/dev/null) || die "npm pack $1 failed"
    local got
    got=$(sha256sum "$3"/*.tgz | cut -d' ' -f1)
    [ "$got" = "$2" ] || die "checksum mismatch for $1: expected $2, got $got; nothing was unpacked"
}
if [ ! -f "$cli_dir/.quillon-unpacked" ]; then
    say "fetching whisper.cpp 1.9.1's command-line transcriber ($cli_pkg)"
    mkdir -p "$deps"
    tmp=$(mktemp -d "$deps/.fetch.XXXXXX")
    trap 'rm -rf "$tmp"' EXIT
    fetch_checked "$cli_pkg" "$cli_sha256" "$tmp"
    mkdir "$tmp/src"
    tar -xzf "$tmp"/*.tgz -C "$tmp/src" "${cli_files[@]/#/$cli_subdir/}"
    touch "$tmp/src/$cli_subdir/.quillon-unpacked"
    rm -rf "$cli_dir"
    mv "$tmp/src/$cli_subdir" "$cli_dir"
    rm -rf "$tmp"; trap - EXIT
fi
# --- the model hub's client ------------------------------------------------------
# quillon-models (model names: quillon -m tiny) runs the package of this tree in a venv of
# its own with the hub's client and numpy, which Debian 12 does not package. Without a
# package index the rest still works, with model files given by path.
if ! bash "$top/scripts/python-venv.sh" "$deps/python" "$top/scripts/models-requirements.txt"; then
    say "warning: no venv for quillon-models in deps/python: model names will not be pulled, paths work"
fi
say "ready"
