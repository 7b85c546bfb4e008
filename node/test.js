'use strict';

const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const Ajv2020 = require('ajv/dist/2020');

const repo = path.resolve(__dirname, '..');
// In the source tree there is no bundled library: the build's one stands in for it.
process.env.QUILLON_LIBRARY ||= path.join(repo, 'build/libquillon.so.1');

const quillon = require('.');

const modelsDir = process.env.QUILLON_TEST_MODELS || path.join(repo, 'build/models');
const model = path.join(modelsDir, 'test-tiny.bin');
const hello = path.join(repo, 'samples/hello.wav');

const schema = require(path.join(repo, 'docs/result.schema.json'));
const validate = new Ajv2020({ strict: true, allErrors: true }).compile(schema);

function assertValid(doc) {
    assert.ok(validate(doc), JSON.stringify(validate.errors, null, 2));
}

before(() => quillon.load(model));
after(() => quillon.unload());

test('QUILLON_LIBRARY picks the library that is loaded', () => {
    assert.equal(quillon.libraryPath, fs.realpathSync(process.env.QUILLON_LIBRARY));
    assert.equal(quillon.version(), require('./package.json').version);
});

test('hello.wav gives a result document that fits the schema', () => {
    const result = quillon.transcribeFile(hello, 'en', false);
    assertValid(result);
    assert.deepEqual(Object.keys(result), ['language', 'text_full', 'segments']);
    assert.equal(result.language, 'english');
    assert.ok(result.segments.length > 0, 'the random-weight model still emits a segment');
    for (const seg of result.segments) {
        assert.deepEqual(Object.keys(seg), ['t0_ms', 't1_ms', 'text']);
        assert.ok(seg.t0_ms <= seg.t1_ms);
    }
    assert.equal(result.text_full, result.segments.map((s) => s.text).join('').trimEnd());
    // The test model is deterministic, so a repeat after the first text was freed must match.
    assert.deepEqual(quillon.transcribeFile(hello, 'en', false), result);
});

test('samples passed as a Float32Array reach the library', () => {
    const second = new Float32Array(16000).map((_, i) => 0.3 * Math.sin(2 * Math.PI * 440 * i / 16000));
    assertValid(quillon.transcribePcm(second, 'auto'));
    assert.throws(() => quillon.transcribePcm(new Float32Array(0)),
        { message: 'pcm is NULL or n_samples <= 0' });
});

test('a missing WAV file fails with the library message and an error document', () => {
    const missing = path.join(os.tmpdir(), `quillon-missing-${process.pid}.wav`);
    assert.throws(() => quillon.transcribeFile(missing),
        (err) => err instanceof Error && err.message === `cannot open file: ${missing}`);
    const doc = quillon.transcribeFileDocument(missing);
    assertValid(doc);
    assert.deepEqual(doc, { error: `cannot open file: ${missing}` });
});

test('an unknown language code is refused', () => {
    assert.throws(() => quillon.transcribeFile(hello, 'xx'),
        { message: /^unknown language code: xx\b/ });
});

test('the schema refuses documents the library never writes', () => {
    const seg = { t0_ms: 0, t1_ms: 250, text: ' a b' };
    const result = { language: 'english', text_full: ' a b', segments: [seg] };
    assertValid(result);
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
    const script = `const q = require(${JSON.stringify(__dirname)});
        q.load(${JSON.stringify(model)});
        q.transcribeFile(${JSON.stringify(hello)}, 'en', false);`;
    for (let run = 0; run < 3; run++) {
        const child = spawnSync(process.execPath, ['-e', script], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 60000 });
        assert.equal(child.signal, null, `run ${run} ended by ${child.signal}`);
        assert.equal(child.status, 0, child.stderr.toString().slice(-2000));
    }
});
