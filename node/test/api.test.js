// The package's calls on the test model: the documents against their schema, the library's
// errors, the arguments refused at the call, and a script's plain exit.
'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
    packageDir, quillon, model, hello, validate, assertValid, seconds,
} = require('./helpers');

before(() => quillon.loadSync(model));
after(() => quillon.unloadSync());

test('QUILLON_LIBRARY picks the library that is loaded', () => {
    assert.equal(quillon.libraryPath, fs.realpathSync(process.env.QUILLON_LIBRARY));
    assert.equal(quillon.version(), require('../package.json').version);
});

test('hello.wav gives a result document that fits the schema, with seconds beside t0_ms', async () => {
    const result = await quillon.transcribeFile(hello, 'en', false);
    assertValid(result);
    assert.deepEqual(Object.keys(result), ['language', 'text_full', 'segments']);
    assert.equal(result.language, 'english');
    assert.ok(result.segments.length > 0, 'the random-weight model still emits a segment');
    for (const seg of result.segments) {
        assert.deepEqual(Object.keys(seg), ['t0_ms', 't1_ms', 'text', 'start', 'end']);
        assert.ok(seg.t0_ms <= seg.t1_ms);
    }
    assert.equal(result.text_full, result.segments.map((s) => s.text).join('').trimEnd());
    // The test model is deterministic, so a repeat after the first text was freed must match,
    // and the blocking form must give the same.
    assert.deepEqual(await quillon.transcribeFile(hello, 'en', false), result);
    assert.deepEqual(quillon.transcribeFileSync(hello, 'en', false), result);
});

test('samples passed as a Float32Array reach the library', async () => {
    const second = new Float32Array(16000).map((_, i) => 0.3 * Math.sin(2 * Math.PI * 440 * i / 16000));
    const result = await quillon.transcribePcm(second, 'auto');
    assertValid(result);
    assert.deepEqual(quillon.transcribePcmSync(second, 'auto'), result);
    // no samples: an empty array, and a view whose buffer was transferred away
    const gone = new Float32Array(1600);
    structuredClone(gone.buffer, { transfer: [gone.buffer] });
    for (const none of [new Float32Array(0), gone]) {
        await assert.rejects(quillon.transcribePcm(none), { message: 'pcm is NULL or n_samples <= 0' });
        assert.throws(() => quillon.transcribePcmSync(none), { message: 'pcm is NULL or n_samples <= 0' });
    }
});

// The package converts samples and leaves the rule for them to the library: what is
// not a finite float once converted fails with the library's message, naming the sample.
test('samples that are not finite numbers fail with the library message', async () => {
    const withSample = (i, value) => {
        const samples = Float64Array.from(seconds(1));
        samples[i] = value;
        return samples;
    };
    // an element that is a number when checked and a string when copied
    const readsAsAString = () => {
        const samples = Array.from(seconds(1));
        let reads = 0;
        Object.defineProperty(samples, 8000, { get: () => (reads++ ? 'loud' : 0.5) });
        return samples;
    };
    const refused = [
        ['a Float64Array holding 1e300', () => withSample(96, 1e300), 'sample 96 (at 0.006 s) is not a finite number (+inf)'],
        ['a Float64Array holding -1e300 last', () => withSample(15999, -1e300),
            'sample 15999 (at 0.999 s) is not a finite number (-inf)'],
        ['an array with an element that reads as a string', readsAsAString,
            'sample 8000 (at 0.500 s) is not a finite number (nan)'],
    ];
    for (const [what, make, message] of refused) {
        await assert.rejects(quillon.transcribePcm(make(), 'en'), { message }, what);
        assert.throws(() => quillon.transcribePcmSync(make(), 'en'), { message }, `${what}, blocking`);
    }
    const withString = Array.from(seconds(1));
    withString[5] = '0.5';
    assert.throws(() => quillon.transcribePcmSync(withString), (err) => err instanceof TypeError &&
        err.message === 'samples[5] must be a number, not a string');
    // a finite sample beyond full scale is clipped by the library, as the same sample at 1
    const clipped = Float64Array.from(seconds(1));
    clipped[96] = 1;
    assert.deepEqual(await quillon.transcribePcm(withSample(96, 1e8), 'en'), await quillon.transcribePcm(clipped, 'en'));
});

test('a missing file fails with the words of the quillon tool, the error naming the file apart', async () => {
    const missing = path.join(os.tmpdir(), `quillon-missing-${process.pid}.wav`);
    const reason = 'No such file or directory';
    const expected = { message: `${missing}: ${reason}`, file: missing, reason };
    await assert.rejects(quillon.transcribeFile(missing), (err) => err instanceof Error &&
        err.message === expected.message && err.file === missing && err.reason === reason);
    assert.throws(() => quillon.transcribeFileSync(missing), expected);
    for (const doc of [await quillon.transcribeFileDocument(missing), quillon.transcribeFileDocumentSync(missing)]) {
        assertValid(doc);
        assert.deepEqual(doc, { error: reason });
    }
});

test('a model that cannot be loaded fails the load and leaves no model', async () => {
    const missing = path.join(os.tmpdir(), `quillon-missing-${process.pid}.bin`);
    const message = `failed to load whisper model: ${missing}`;
    try {
        await assert.rejects(quillon.load(missing), { message });
        await assert.rejects(quillon.transcribeFile(hello), { message: /^no model loaded/ });
        assert.throws(() => quillon.loadSync(missing), { message });
    } finally {
        await quillon.load(model);
    }
    assert.equal((await quillon.transcribeFile(hello, 'en')).language, 'english');
});

// A model name is found by `quillon-models path [--no-download] NAME` on PATH: a stub of
// it records its arguments and answers as STUB_ANSWER says. A failure to find a name
// never reaches the library, so the model loaded before stays.
test('a model name is loaded through quillon-models, a path never is', async (t) => {
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-names-'));
    const stubs = path.join(dir, 'stub-bin');
    const recorded = path.join(dir, 'stub-args');
    fs.mkdirSync(stubs);
    fs.mkdirSync(path.join(dir, 'no-commands'));
    fs.writeFileSync(path.join(stubs, 'quillon-models'), `#!/bin/sh
printf '%s ' "$@" >"$STUB_ARGS"
case $STUB_ANSWER in
    path) printf '%s\\n' "$STUB_MODEL" ;;
    fail) echo "Fetching 3 files" >&2; echo "quillon-models: no model of that name" >&2; exit 1 ;;
    quiet) exit 1 ;;
    redrawn) printf ' 10%%\r 55%%\rquillon-models: cut off\n' >&2; exit 1 ;;
    junk) printf 'Fetching 3 files\\033]0;owned\\007\\n' ;;
    relative) echo ggml-tiny.bin ;;
    folder) echo /tmp ;;
    endless) while :; do echo "$STUB_MODEL"; done ;;
    slow) /bin/sleep 30; printf '%s\\n' "$STUB_MODEL" ;;
esac
`, { mode: 0o755 });
    fs.copyFileSync(model, path.join(dir, 'base'));
    const saved = { PATH: process.env.PATH, cwd: process.cwd() };
    t.after(() => {
        process.env.PATH = saved.PATH;
        process.chdir(saved.cwd);
        for (const name of ['STUB_ANSWER', 'STUB_ARGS', 'STUB_MODEL'])
            delete process.env[name];
        fs.rmSync(dir, { recursive: true, force: true });
    });
    // the file named like a name is looked for in the current folder
    process.chdir(dir);
    Object.assign(process.env, { STUB_ARGS: recorded, STUB_MODEL: model });
    const noName = (text) => `model tiny: quillon-models ${text}`;
    // what | model | options | the stub's answer | PATH holds it | its arguments (null: not
    // run) | null when it loads, else the message
    const cases = [
        ['a name', 'tiny', undefined, 'path', true, 'path tiny', null],
        ['download: false is passed on', 'base.en', { download: false }, 'path', true, 'path --no-download base.en', null],
        ['a file named like a name', 'base', undefined, 'path', true, null, null],
        ['a path with a slash', path.join(dir, 'tiny'), undefined, 'path', true, null,
            `failed to load whisper model: ${path.join(dir, 'tiny')}`],
        ['a path ending in .bin', 'tiny.bin', undefined, 'path', true, null, 'failed to load whisper model: tiny.bin'],
        ['the command fails', 'tiny', undefined, 'fail', true, 'path tiny', 'no model of that name'],
        ['the command fails saying nothing', 'tiny', undefined, 'quiet', true, 'path tiny', noName('failed (exit status 1)')],
        ['the command fails after a progress bar', 'tiny', undefined, 'redrawn', true, 'path tiny', 'cut off'],
        ['it prints junk', 'tiny', undefined, 'junk', true, 'path tiny',
            noName("printed 'Fetching 3 files?]0;owned?', not the absolute path of a model file")],
        ['it prints a relative path', 'tiny', undefined, 'relative', true, 'path tiny',
            noName("printed 'ggml-tiny.bin', not the absolute path of a model file")],
        ['it prints a folder', 'tiny', undefined, 'folder', true, 'path tiny', noName('printed /tmp, which is not a regular file')],
        ['it prints without end', 'tiny', undefined, 'endless', true, 'path tiny', noName('printed more than a path')],
        ['no quillon-models on PATH', 'tiny', undefined, 'path', false, null,
            "model tiny: names of models are pulled by quillon-models, found nowhere on PATH: " +
            "pip install 'quillon[models]', or give the path of a model file"],
    ];
    const loaders = [['load', (m, o) => quillon.load(m, o)], ['loadSync', async (m, o) => quillon.loadSync(m, o)]];
    try {
        for (const [what, name, options, answer, onPath, wantArgs, message] of cases) {
            for (const [form, loadIt] of loaders) {
                const label = `${what}, ${form}`;
                process.env.STUB_ANSWER = answer;
                process.env.PATH = onPath ? stubs : path.join(dir, 'no-commands');
                fs.rmSync(recorded, { force: true });
                if (message === null) {
                    await loadIt(name, options);
                } else {
                    await assert.rejects(loadIt(name, options), { message }, label);
                    if (wantArgs !== null || !onPath)
                        assert.equal((await quillon.transcribeFile(hello, 'en')).language, 'english',
                                     `${label}: the model loaded before stays`);
                }
                const got = fs.existsSync(recorded) ? fs.readFileSync(recorded, 'utf8').trimEnd() : null;
                assert.equal(got, wantArgs, label);
                await quillon.load(model);
            }
        }
        // an abort ends the command and rejects with the signal's reason, at once
        process.env.STUB_ANSWER = 'slow';
        process.env.PATH = stubs;
        const controller = new AbortController();
        const started = Date.now();
        const pending = quillon.load('tiny', { signal: controller.signal });
        setTimeout(() => controller.abort(), 200);
        await assert.rejects(pending, { name: 'AbortError' });
        assert.ok(Date.now() - started < 10000, 'the abort did not wait for the command');
    } finally {
        process.env.PATH = saved.PATH;
        await quillon.load(model);
    }
});

test('an unknown language code is refused', async () => {
    await assert.rejects(quillon.transcribeFile(hello, 'xx'), { message: /^unknown language code: xx\b/ });
});

test('arguments are checked at the call, before anything is queued', async () => {
    const f32 = new Float32Array(1600);
    const refused = [
        ['load(number)', () => quillon.load(12345), 'modelPath'],
        ['transcribeFile(Buffer with a NUL byte)', () => quillon.transcribeFile(Buffer.from(`${hello}\0x`)), 'wavPath'],
        ['load(Uint16Array)', () => quillon.load(new Uint16Array(4)), 'modelPath'],
        ['transcribeFileDocument(number)', () => quillon.transcribeFileDocument(42), 'wavPath'],
        ['transcribePcm(Int16Array)', () => quillon.transcribePcm(new Int16Array(1600)), 'samples'],
        ['translate 1', () => quillon.transcribePcm(f32, 'en', 1), 'translate'],
        ['options a string', () => quillon.transcribePcm(f32, 'en', false, 'fast'), 'options'],
        ['options.signal not a signal', () => quillon.transcribeFile(hello, 'en', false, { signal: {} }), 'options.signal'],
        ['unload options.signal', () => quillon.unload({ signal: true }), 'options.signal'],
        ['load options.download a string', () => quillon.load(model, { download: 'no' }), 'options.download'],
    ];
    for (const [what, call, argument] of refused)
        await assert.rejects(call(), (err) => err instanceof TypeError && err.message.startsWith(`${argument} `), what);
});

// The asynchronous form copies the samples at the call: changing them afterwards, even
// taking their buffer away, must not reach a transcription that runs later.
test('samples changed or transferred after the call do not change its result', async () => {
    const samples = seconds(1);
    const expected = await quillon.transcribePcm(samples, 'en');
    const pending = [quillon.transcribePcm(samples, 'en'), quillon.transcribePcm(samples, 'en')];
    samples.fill(0.9);
    structuredClone(samples.buffer, { transfer: [samples.buffer] });
    assert.equal(samples.length, 0);
    for (const result of await Promise.all(pending))
        assert.deepEqual(result, expected);
});

test('the schema refuses documents the library never writes', () => {
    const seg = { t0_ms: 0, t1_ms: 250, text: ' a b' };
    const result = { language: 'english', text_full: ' a b', segments: [seg] };
    assert.ok(validate(result), JSON.stringify(validate.errors, null, 2));
    const bad = [
        { ...result, extra: 1 },
        { language: 'english', segments: [] },
        { ...result, segments: [{ ...seg, t1_ms: 2.5 }] },
        { ...result, segments: [{ t0_ms: 0, t1_ms: 250 }] },
        { ...result, segments: [{ ...seg, speaker: 0 }] },
        { error: 'x', language: 'english' },
        { error: 42 },
        {},
    ];
    for (const doc of bad)
        assert.equal(validate(doc), false, JSON.stringify(doc));
});

// A script that ends without unload(), as most scripts do: the process exits with the
// model loaded and the library still open, and must exit cleanly.
test('a script that never calls unload() exits with status 0', () => {
    const { spawnSync } = require('node:child_process');
    const script = `const q = require(${JSON.stringify(packageDir)});
        q.load(${JSON.stringify(model)});
        q.transcribeFile(${JSON.stringify(hello)}, 'en', false);`;
    for (let run = 0; run < 3; run++) {
        const child = spawnSync(process.execPath, ['-e', script], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 60000 });
        assert.equal(child.signal, null, `run ${run} ended by ${child.signal}`);
        assert.equal(child.status, 0, child.stderr.toString().slice(-2000));
    }
});
