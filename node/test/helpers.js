// What the package's test files share: the library and models of the source tree, the
// package loaded against them, the result schema, and small makers of samples and runs.
'use strict';

const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const Ajv2020 = require('ajv/dist/2020');

const packageDir = path.resolve(__dirname, '..');
const repo = path.resolve(packageDir, '..');
// In the source tree there is no bundled library: the build's one stands in for it.
process.env.QUILLON_LIBRARY ||= path.join(repo, 'build/libquillon.so.1');

const quillon = require(packageDir);

const modelsDir = process.env.QUILLON_TEST_MODELS || path.join(repo, 'build/models');
const model = path.join(modelsDir, 'test-tiny.bin');
const hello = path.join(repo, 'samples/hello.wav');
const digitsModel = path.join(repo, 'models/ggml-quillon-digits.bin');
const sample = (name) => path.join(repo, 'samples', name);

const schema = require(path.join(repo, 'docs/result.schema.json'));
const validate = new Ajv2020({ strict: true, allErrors: true }).compile(schema);

// The package adds start and end in seconds to each segment; what is left must be the
// library's document exactly.
function libraryDocument(doc) {
    if (!Array.isArray(doc.segments))
        return doc;
    const segments = doc.segments.map(({ start, end, ...rest }) => {
        assert.equal(start, rest.t0_ms / 100);
        assert.equal(end, rest.t1_ms / 100);
        return rest;
    });
    return { ...doc, segments };
}

function assertValid(doc) {
    const plain = libraryDocument(doc);
    assert.ok(validate(plain), JSON.stringify(validate.errors, null, 2));
}

// The samples of a 16-bit mono WAV as the library reads them.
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

function seconds(count) {
    return new Float32Array(16000 * count).map((_, i) => 0.3 * Math.sin(i / 5));
}

// Runs a script in a fresh node, with the library of these tests; the package is `q`,
// unless `bare` leaves the script to load it.
function runNode(script, { env = {}, timeout = 120000, bare = false } = {}) {
    const preload = bare ? '' : `const q = require(${JSON.stringify(packageDir)});\n`;
    const child = spawnSync(process.execPath, ['-e', `${preload}${script}`], {
        env: { ...process.env, ...env }, encoding: 'utf8', timeout,
    });
    return { ...child, ended: Date.now() };
}

module.exports = {
    packageDir, repo, quillon, model, hello, digitsModel, sample, validate,
    libraryDocument, assertValid, readPcm16, seconds, runNode,
};
