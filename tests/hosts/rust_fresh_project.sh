#!/bin/sh
# A fresh Cargo project, made as a user makes one, that depends on the quillon crate by its
# path and transcribes a sample with the shipped digits model.
#   rust_fresh_project.sh SOURCE_DIR CARGO
# CARGO_TARGET_DIR (the build folder's) lets it reuse the crates the package's tests compiled.
set -eu
top=$1 cargo=$2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
cd "$tmp"
"$cargo" new --quiet --vcs none hello-quillon
cd hello-quillon
"$cargo" add --quiet --path "$top/rust/quillon"
cat >src/main.rs <<'RUST'
use quillon::{Model, Options};

fn main() -> quillon::Result<()> {
    let mut args = std::env::args().skip(1);
    let (model, audio) = (args.next().expect("a model"), args.next().expect("a recording"));
    let model = Model::load(model)?;
    let result = model.transcribe_file(audio, &Options::new().language("en"))?;
    println!("{}", result.text_full.trim());
    Ok(())
}
RUST
# the one fetch, then nothing more from the registry
"$cargo" fetch --quiet
heard=$("$cargo" run --quiet --offline -- "$top/models/ggml-quillon-digits.bin" "$top/samples/en-371.wav" \
    2>"$tmp/stderr") || { tail -n 20 "$tmp/stderr" >&2; exit 1; }
if [ "$heard" != "three seven one" ]; then
    echo "rust_fresh_project: heard '$heard' in en-371.wav, not 'three seven one'" >&2
    exit 1
fi
echo "rust_fresh_project: heard '$heard'"
