// The shared table of cases (tests/cases/README.md) through the package: the same
// documents and messages as the library's own interface and every other host.
'use strict';

const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { test } = require('node:test');
const { quillon, repo } = require('./helpers');
const { documents } = require('../src/native');

const casesDir = process.env.QUILLON_CASES_DIR;
const SPECIAL = { nan: NaN, inf: Infinity, '-inf': -Infinity };

const placed = (text) => text.replaceAll('{top}', repo).replaceAll('{cases}', casesDir);

// A table path as the bytes it names: its %XX escapes are bytes.
function pathOf(text) {
    const bytes = [];
    const s = Buffer.from(placed(text), 'utf8');
    for (let i = 0; i < s.length; i++) {
        if (s[i] === 0x25 && i + 2 < s.length) {
            bytes.push(parseInt(s.subarray(i + 1, i + 3).toString(), 16));
            i += 2;
        } else {
            bytes.push(s[i]);
        }
    }
    const buf = Buffer.from(bytes);
    return buf.equals(Buffer.from(buf.toString('utf8'), 'utf8')) ? buf.toString('utf8') : buf;
}

function samplesOf(spec) {
    if (spec.f32) {
        const bytes = fs.readFileSync(pathOf(spec.f32));
        return new Float32Array(bytes.buffer, bytes.byteOffset, bytes.length / 4);
    }
    const value = (v) => (typeof v === 'string' ? SPECIAL[v] : v);
    const values = [];
    for (let i = 0; i < (spec.repeat ?? 1); i++)
        values.push(...(spec.values ?? []).map(value));
    values.push(...(spec.then ?? []).map(value));
    return new Float32Array(values);
}

// Why the result differs from the members the table lists, or null.
function resultProblem(want, got, tolerance) {
    for (const key of ['language', 'text_full'])
        if (key in want && want[key] !== got[key])
            return `${key} differs`;
    if (!want.segments)
        return null;
    if (want.segments.length !== got.segments.length)
        return 'another number of segments';
    for (const [i, w] of want.segments.entries()) {
        const g = got.segments[i];
        if (w.text !== g.text)
            return `segment ${i}'s text differs`;
        for (const key of ['t0_ms', 't1_ms'])
            if (Math.abs(w[key] - g[key]) > tolerance)
                return `segment ${i}'s ${key} differs`;
        if (g.start !== g.t0_ms / 100 || g.end !== g.t1_ms / 100)
            return `segment ${i}'s seconds are not its 10 ms units over 100`;
    }
    return null;
}

// The step's result, or its error's message.
function runStep(step) {
    try {
        if ('load' in step) {
            const model = step.load.includes('/') ? pathOf(step.load) : step.load;
            quillon.loadSync(model, { download: false });
            return {};
        }
        if ('unload' in step) {
            quillon.unloadSync();
            return {};
        }
        const language = 'language' in step ? step.language : null;
        const translate = step.translate ?? false;
        if ('file' in step)
            return { result: quillon.transcribeFileSync(pathOf(step.file), language, translate) };
        return { result: quillon.transcribePcmSync(samplesOf(step.samples), language, translate) };
    } catch (err) {
        return { error: err.message };
    }
}

test('the shared table of cases', { skip: !casesDir && 'QUILLON_CASES_DIR is not set' }, () => {
    const table = JSON.parse(fs.readFileSync(path.join(repo, 'tests/cases/cases.json'), 'utf8'));
    process.env.QUILLON_MODELS_DIR = path.join(casesDir, 'models-cache');
    const before = { ...documents };
    const failures = [];
    for (const c of table.cases) {
        quillon.unloadSync();
        for (const [i, step] of c.steps.entries()) {
            const got = runStep(step);
            let problem = null;
            if ('error' in step)
                problem = got.error === placed(step.error) ? null : `error ${JSON.stringify(got.error)}`;
            else if (got.error !== undefined)
                problem = `failed: ${got.error}`;
            else if (step.result)
                problem = resultProblem(step.result, got.result, table.time_tolerance);
            if (problem)
                failures.push(`${c.name}, step ${i} ${JSON.stringify(step)}: ${problem}; got ${JSON.stringify(got)}`);
        }
    }
    quillon.unloadSync();
    assert.deepEqual(failures, []);
    const received = documents.received - before.received;
    assert.ok(received > 0);
    assert.equal(documents.freed - before.freed, received);
});
