#!/bin/sh
# The Node package as a user receives it: `npm pack` of node/ (whose prepack bundles the
# library and the default model with scripts/bundle.sh), installed from the tarball into
# an empty folder outside the source tree with no QUILLON_LIBRARY, and used from there.
# usage: node_package_test.sh BUILD_DIR SOURCE_DIR
set -eu
build=$(cd "$1" && pwd)
top=$(cd "$2" && pwd)

fail() { printf 'node_package_test: %s\n' "$*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
unset QUILLON_LIBRARY

# What packing could leave in the package folder, ignored files included (a stray lib/
# or tarball is ignored by git but would still ship in the next commit's tarball).
leftovers() {
    git -C "$top" status --porcelain --ignored -- node | grep -v '^!! node/node_modules/$' || true
}
in_git=0
git -C "$top" rev-parse --git-dir >/dev/null 2>&1 && in_git=1
[ "$in_git" = 1 ] && before=$(leftovers)

(cd "$top/node" && QUILLON_BUILD_DIR=$build npm pack --loglevel=error --pack-destination "$work") \
    >"$work/pack.out" 2>"$work/pack.err" || { cat "$work/pack.err" >&2; fail "npm pack failed"; }
tarball=$work/$(tail -n 1 "$work/pack.out")
[ -f "$tarball" ] || fail "npm pack named no tarball: $(cat "$work/pack.out")"

if [ "$in_git" = 1 ]; then
    after=$(leftovers)
    [ "$before" = "$after" ] || fail "npm pack left files in node/:
$after"
else
    echo "node_package_test: $top is not a git checkout; not checking what npm pack left behind"
fi

# Outside lib/ exactly the wrapper, its units in src/ and its declarations; the tests, the
# lock file and the example stay home. lib/ holds at least what the package loads and owes
# its users.
tar -tzf "$tarball" | LC_ALL=C sort >"$work/contents"
outside=$(grep -v '^package/lib/' "$work/contents" | tr '\n' ' ')
units=$(cd "$top/node" && find src -name '*.js' | LC_ALL=C sort | sed 's|^|package/|' | tr '\n' ' ')
[ "$outside" = "package/README.md package/index.d.ts package/index.js package/package.json $units" ] ||
    fail "unexpected files outside lib/: $outside"
for f in libquillon.so.1 libyyjson.so.0 libomp.so.5 ggml-quillon-digits.bin LICENSE THIRD-PARTY-NOTICES.md media-formats.txt; do
    grep -q -x "package/lib/$f" "$work/contents" || fail "the tarball has no lib/$f"
done

app=$work/app
mkdir "$app"
echo '{ "private": true }' >"$app/package.json"
(cd "$app" && npm install --no-audit --no-fund --prefer-offline "$tarball") >"$work/install.log" 2>&1 ||
    { cat "$work/install.log" >&2; fail "npm install of the tarball failed"; }
# koffi (and its prebuilt module for the platform) is all that comes along
deps=$(cd "$app" && npm ls --all --parseable) || fail "npm ls found a broken install"
for dep in $deps; do
    case ${dep#"$app"} in
        "" | /node_modules/quillon | /node_modules/koffi | /node_modules/@koromix/koffi-*) ;;
        *) fail "installing the package also installed ${dep#"$app"/node_modules/}" ;;
    esac
done

cat >"$app/check.js" <<'EOF'
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const quillon = require('quillon');

const samplesDir = process.argv[2];
const lib = path.join(__dirname, 'node_modules/quillon/lib');
assert.equal(quillon.libraryPath, fs.realpathSync(path.join(lib, 'libquillon.so.1')));
assert.equal(quillon.defaultModel, path.join(lib, 'ggml-quillon-digits.bin'));
assert.equal(quillon.version(), JSON.parse(fs.readFileSync(path.join(__dirname, 'node_modules/quillon/package.json'))).version);

const wav = path.join(samplesDir, 'en-90482.wav');
const digits = ' nine zero four eight two';
quillon.loadSync(quillon.defaultModel);
assert.equal(quillon.transcribeFileSync(wav, 'en').text_full, digits);

function readPcm16(file) {
    const b = fs.readFileSync(file);
    for (let at = 12; at + 8 <= b.length; at += 8 + b.readUInt32LE(at + 4) + (b.readUInt32LE(at + 4) & 1)) {
        if (b.toString('latin1', at, at + 4) !== 'data')
            continue;
        const data = b.subarray(at + 8, at + 8 + b.readUInt32LE(at + 4));
        return Float32Array.from({ length: data.length / 2 }, (_, i) => data.readInt16LE(2 * i) / 32768);
    }
    throw new Error(`no data chunk in ${file}`);
}

// The recording behind a second of square wave: the lead-in changes the transcript, so a
// view read from the start of its buffer, or a copy that lost samples, would show.
const speech = readPcm16(wav);
const lead = 16000;
const padded = new Float32Array(lead + speech.length);
padded.fill(0.8, 0, lead);
for (let i = 0; i < lead; i += 40)
    padded.fill(-0.8, i + 20, i + 40);
padded.set(speech, lead);
const view = padded.subarray(lead);
assert.notEqual(quillon.transcribePcmSync(padded, 'en').text_full, digits);
for (const [what, samples] of [['a Float32Array view', view], ['a Float64Array', Float64Array.from(view)],
                               ['an array of numbers', Array.from(view)]])
    assert.equal(quillon.transcribePcmSync(samples, 'en').text_full, digits, what);

// Each of these would crash the process, read past a buffer or act on a cut text if it
// reached the library. The message starts with the argument at fault.
const model = quillon.defaultModel;
const f32 = new Float32Array(1600);
const refused = [
    ['load(number)', () => quillon.loadSync(12345), 'modelPath'],
    ['load()', () => quillon.loadSync(), 'modelPath'],
    ['load(null)', () => quillon.loadSync(null), 'modelPath'],
    ['load(Buffer with a NUL)', () => quillon.loadSync(Buffer.from(`${model}\0.old`)), 'modelPath'],
    ['load(String object)', () => quillon.loadSync(new String(model)), 'modelPath'],
    ['load(URL)', () => quillon.loadSync(new URL(`file://${model}`)), 'modelPath'],
    ['load(path with NUL)', () => quillon.loadSync(`${model}\0.old`), 'modelPath'],
    ['load(lone surrogate)', () => quillon.loadSync(`${model}\uD800`), 'modelPath'],
    ['transcribeFile(number)', () => quillon.transcribeFileSync(42), 'wavPath'],
    ['transcribeFile()', () => quillon.transcribeFileSync(), 'wavPath'],
    ['transcribeFile(Buffer with a NUL)', () => quillon.transcribeFileSync(Buffer.from(`${wav}\0.txt`)), 'wavPath'],
    ['transcribeFile(object)', () => quillon.transcribeFileSync({ path: wav }), 'wavPath'],
    ['transcribeFile(path with NUL)', () => quillon.transcribeFileSync(`${wav}\0.txt`), 'wavPath'],
    ['transcribeFileDocument(number)', () => quillon.transcribeFileDocumentSync(42), 'wavPath'],
    ['file language number', () => quillon.transcribeFileSync(wav, 5), 'language'],
    ['file language Buffer', () => quillon.transcribeFileSync(wav, Buffer.from('en')), 'language'],
    ['file language with NUL', () => quillon.transcribeFileSync(wav, 'en\0zh'), 'language'],
    ['file translate 1', () => quillon.transcribeFileSync(wav, 'en', 1), 'translate'],
    ['file translate string', () => quillon.transcribeFileSync(wav, 'en', 'yes'), 'translate'],
    ['file translate null', () => quillon.transcribeFileSync(wav, 'en', null), 'translate'],
    ['transcribePcm(f32, number)', () => quillon.transcribePcmSync(f32, 5), 'language'],
    ['pcm language with NUL', () => quillon.transcribePcmSync(f32, 'en\0'), 'language'],
    ['pcm translate 1', () => quillon.transcribePcmSync(f32, 'en', 1), 'translate'],
    ['transcribePcm()', () => quillon.transcribePcmSync(), 'samples'],
    ['transcribePcm(number)', () => quillon.transcribePcmSync(12345), 'samples'],
    ['transcribePcm(Buffer)', () => quillon.transcribePcmSync(Buffer.alloc(64)), 'samples'],
    ['transcribePcm(ArrayBuffer)', () => quillon.transcribePcmSync(f32.buffer), 'samples'],
    ['transcribePcm(Int16Array)', () => quillon.transcribePcmSync(new Int16Array(1600)), 'samples'],
    ['transcribePcm(array with a string)', () => quillon.transcribePcmSync([0, '0.5']), 'samples[1]'],
];
for (const [what, call, argument] of refused)
    assert.throws(call, (err) => err instanceof TypeError && err.message.startsWith(`${argument} `), what);

// none of them got through: a load that had would have replaced or dropped the model
assert.equal(quillon.transcribeFileSync(wav, 'en').text_full, digits);
// a path's bytes, as a name that is not UTF-8 is given
assert.equal(quillon.transcribeFileSync(Buffer.from(wav), 'en').text_full, digits);

// The asynchronous forms, on the same model: refusals as rejections, results in call order.
(async () => {
    for (const [what, call, argument] of [
        ['load(number)', () => quillon.load(12345), 'modelPath'],
        ['transcribeFile(Buffer with a NUL)', () => quillon.transcribeFile(Buffer.from(`${wav}\0.txt`)), 'wavPath'],
        ['transcribePcm(Int16Array)', () => quillon.transcribePcm(new Int16Array(1600)), 'samples'],
    ])
        await assert.rejects(call(), (err) => err instanceof TypeError && err.message.startsWith(`${argument} `), what);
    const [file, pcm] = await Promise.all([quillon.transcribeFile(wav, 'en'), quillon.transcribePcm(view, 'en')]);
    assert.equal(file.text_full, digits);
    assert.deepEqual(pcm, file);
    assert.equal(file.segments[0].start, file.segments[0].t0_ms / 100);
    await quillon.unload();
    console.log('ok');
})();
EOF
(cd "$app" && node check.js "$top/samples") >"$work/check.log" 2>&1 ||
    { cat "$work/check.log" >&2; fail "the installed package failed its checks"; }
grep -q -x ok "$work/check.log" || { cat "$work/check.log" >&2; fail "check.js did not finish"; }

# ES module hosts get the same names through Node's CommonJS interop
got=$(cd "$app" && node --input-type=module -e \
    "import q, { version, defaultModel } from 'quillon'; console.log(version(), defaultModel === q.defaultModel)")
[ "$got" = "$(cat "$build/quillon-version.txt") true" ] || fail "importing the package as an ES module gave: $got"
# The two other routes to a library: QUILLON_LIBRARY before the bundled copy, and the
# loader's own search once the bundled copy is gone.
built=$(readlink -f "$build/libquillon.so.1")
loaded() { (cd "$app" && env "$@" node -p "require('quillon').libraryPath"); }
got=$(loaded QUILLON_LIBRARY="$build/libquillon.so.1")
[ "$got" = "$built" ] || fail "with QUILLON_LIBRARY set, the package loaded $got"
rm "$app/node_modules/quillon/lib/libquillon.so.1"
got=$(loaded LD_LIBRARY_PATH="$build")
[ "$got" = "$built" ] || fail "without a bundled library, the package loaded $got instead of the loader's choice"
echo "node_package_test: $(basename "$tarball") ($(wc -c <"$tarball") bytes) installed and passed"
