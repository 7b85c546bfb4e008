'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');
const Ajv2020 = require('ajv/dist/2020');

const repo = path.resolve(__dirname, '..');
// In the source tree there is no bundled library: the build's one stands in for it.
process.env.QUILLON_LIBRARY ||= path.join(repo, 'build/libquillon.so.1');

const quillon = require('.');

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
    const preload = bare ? '' : `const q = require(${JSON.stringify(__dirname)});\n`;
    const child = spawnSync(process.execPath, ['-e', `${preload}${script}`], {
        env: { ...process.env, ...env }, encoding: 'utf8', timeout,
    });
    return { ...child, ended: Date.now() };
}

before(() => quillon.loadSync(model));
after(() => quillon.unloadSync());

test('QUILLON_LIBRARY picks the library that is loaded', () => {
    assert.equal(quillon.libraryPath, fs.realpathSync(process.env.QUILLON_LIBRARY));
    assert.equal(quillon.version(), require('./package.json').version);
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

test('an unknown language code is refused', async () => {
    await assert.rejects(quillon.transcribeFile(hello, 'xx'), { message: /^unknown language code: xx\b/ });
});

test('arguments are checked at the call, before anything is queued', async () => {
    const f32 = new Float32Array(1600);
    const refused = [
        ['load(number)', () => quillon.load(12345), 'modelPath'],
        ['transcribeFile(Buffer)', () => quillon.transcribeFile(Buffer.from(hello)), 'wavPath'],
        ['transcribeFileDocument(number)', () => quillon.transcribeFileDocument(42), 'wavPath'],
        ['transcribePcm(Int16Array)', () => quillon.transcribePcm(new Int16Array(1600)), 'samples'],
        ['translate 1', () => quillon.transcribePcm(f32, 'en', 1), 'translate'],
        ['options a string', () => quillon.transcribePcm(f32, 'en', false, 'fast'), 'options'],
        ['options.signal not a signal', () => quillon.transcribeFile(hello, 'en', false, { signal: {} }), 'options.signal'],
        ['unload options.signal', () => quillon.unload({ signal: true }), 'options.signal'],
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
    const script = `const q = require(${JSON.stringify(__dirname)});
        q.load(${JSON.stringify(model)});
        q.transcribeFile(${JSON.stringify(hello)}, 'en', false);`;
    for (let run = 0; run < 3; run++) {
        const child = spawnSync(process.execPath, ['-e', script], { stdio: ['ignore', 'ignore', 'pipe'], timeout: 60000 });
        assert.equal(child.signal, null, `run ${run} ended by ${child.signal}`);
        assert.equal(child.status, 0, child.stderr.toString().slice(-2000));
    }
});

describe('with the digits model', () => {
    const en371 = sample('en-371.wav');
    before(() => quillon.load(digitsModel));

    // A Float32Array whose length lies would have the library read past the samples'
    // memory (the process died of it) or stop short; what reaches it is the view's own
    // extent. The view sits inside a loud square wave, which changes the transcript
    // wherever it is read.
    test('a Float32Array with a lying length gives the document of its real samples', async () => {
        const speech = readPcm16(en371);
        const expected = quillon.transcribePcmSync(speech, 'en');
        assert.equal(expected.text_full, ' three seven one');
        const inSquareWave = () => {
            const whole = new Float32Array(speech.length + 32000).map((_, i) => (i % 40 < 20 ? 0.8 : -0.8));
            const view = whole.subarray(16000, 16000 + speech.length);
            view.set(speech);
            return view;
        };
        class Liar extends Float32Array {
            get length() { return 1 << 30; }
        }
        class Liar64 extends Float64Array {
            get length() { return 1 << 30; }
        }
        const lies = [
            ['a subclass whose length getter claims 2^30', () => Liar.from(speech)],
            ['length defined on the object as 2^30', () => Object.defineProperty(inSquareWave(), 'length', { value: 1 << 30 })],
            ['length defined on the object as 100', () => Object.defineProperty(Float32Array.from(speech), 'length', { value: 100 })],
            ['byteLength and byteOffset defined on a view',
                () => Object.defineProperties(inSquareWave(), { byteLength: { value: 1 << 30 }, byteOffset: { value: 0 } })],
            ['a Float64Array subclass whose length getter claims 2^30', () => Liar64.from(speech)],
            ['a buffer getter that names another buffer',
                () => Object.defineProperty(inSquareWave(), 'buffer', { value: new ArrayBuffer(1 << 20) })],
        ];
        for (const [what, make] of lies) {
            assert.deepEqual(quillon.transcribePcmSync(make(), 'en'), expected, `${what}, blocking`);
            assert.deepEqual(await quillon.transcribePcm(make(), 'en'), expected, what);
        }
    });

    test('a transcription leaves the event loop free', async (t) => {
        const samples = readPcm16(sample('de-long.wav')).subarray(0, 16000 * 10);
        const delay = monitorEventLoopDelay({ resolution: 10 });
        const pause = () => new Promise((resolve) => setTimeout(resolve, 50));
        // The monitor's timer must be running before the call and fire once after it, or a
        // loop blocked by the call would leave no sample at all.
        delay.enable();
        await pause();
        const started = process.hrtime.bigint();
        await quillon.transcribePcm(samples, 'de');
        const took = Number(process.hrtime.bigint() - started) / 1e6;
        await pause();
        delay.disable();
        const max = delay.max / 1e6;
        t.diagnostic(`10 s transcribed in ${took.toFixed(0)} ms; event loop delay max ${max.toFixed(1)} ms, ` +
                     `mean ${(delay.mean / 1e6).toFixed(1)} ms`);
        // A blocked loop would show the whole transcription as one delay; the bound leaves
        // room for a busy machine.
        assert.ok(max < 200, `the event loop was held for ${max} ms`);
    });

    test('queued calls come back in call order, one at a time, leaving the pool to file work', async () => {
        const files = ['en-371.wav', 'en-90482.wav', 'de-4096.wav', 'zh-761.wav', 'de-5813.wav', 'zh-2580.wav'];
        const expected = files.map((f) => quillon.transcribeFileSync(sample(f)));
        const settled = [];
        const calls = [...files, ...files].map((f, i) => quillon.transcribeFile(sample(f)).then((doc) => {
            settled.push(i);
            return doc;
        }));
        // Twelve calls in libuv's pool of 4 would leave this read waiting behind them.
        await fs.promises.readFile(en371);
        assert.deepEqual(settled, [], 'a transcription ended before a small file was read');
        const results = await Promise.all(calls);
        assert.deepEqual(settled, calls.map((_, i) => i));
        assert.deepEqual(results, [...expected, ...expected]);
    });

    // A failed load frees the model, so a load that reached the library would show in the
    // transcription after it.
    test('an aborted call never reaches the library; a running one is not interrupted', async () => {
        const running = new AbortController();
        const first = quillon.transcribeFile(en371, 'en', false, { signal: running.signal });
        const cases = [
            ['aborted before the call', (c) => c.abort()],
            ['aborted while queued', (c) => setImmediate(() => c.abort())],
            ['aborted with a reason of its own', (c) => setImmediate(() => c.abort(new RangeError('no longer wanted')))],
        ];
        const attempts = cases.map(([what, abort]) => {
            const controller = new AbortController();
            if (what === 'aborted before the call')
                abort(controller);
            const call = quillon.load(path.join(os.tmpdir(), 'quillon-no-such-model.bin'), { signal: controller.signal });
            if (what !== 'aborted before the call')
                abort(controller);
            return [what, call, controller.signal];
        });
        // one signal for many calls, the first and the last taken back
        const warnings = [];
        const onWarning = (warning) => warnings.push(warning);
        process.on('warning', onWarning);
        const shared = new AbortController();
        const many = Array.from({ length: 12 }, () =>
            quillon.load(path.join(os.tmpdir(), 'quillon-no-such-model.bin'), { signal: shared.signal }));
        const after = quillon.transcribeFile(en371, 'en');
        running.abort();
        setImmediate(() => shared.abort());
        for (const [what, call, signal] of attempts)
            await assert.rejects(call, (err) => err === signal.reason, what);
        for (const call of many)
            await assert.rejects(call, { name: 'AbortError' });
        process.off('warning', onWarning);
        assert.deepEqual(warnings, []);
        assert.equal((await first).text_full, ' three seven one');
        assert.equal((await after).text_full, ' three seven one');
        await assert.rejects(quillon.transcribeFile(en371, 'en', false, { signal: AbortSignal.abort() }), { name: 'AbortError' });
    });

    test('two worker threads transcribe at once', async () => {
        const files = ['en-90482.wav', 'zh-2580.wav'];
        const expected = files.map((f) => quillon.transcribeFileSync(sample(f)));
        const code = `
            const { parentPort, workerData } = require('node:worker_threads');
            const q = require(${JSON.stringify(__dirname)});
            Promise.all([q.transcribeFile(workerData.file), q.transcribePcm(workerData.samples)])
                .then((docs) => parentPort.postMessage(docs));`;
        const results = await Promise.all(files.map((f) => new Promise((resolve, reject) => {
            const worker = new Worker(code, { eval: true, workerData: { file: sample(f), samples: readPcm16(sample(f)) } });
            worker.once('message', resolve);
            worker.once('error', reject);
        })));
        assert.deepEqual(results, expected.map((doc) => [doc, doc]));
    });

    // Node's exit waits for libuv's pool and the workers, which hold the calls in flight;
    // it must end the process at once, with the status given and 'exit' listeners run.
    test('an exit during a transcription ends the process at once', () => {
        const long = 'new Float32Array(16000 * 120).map((_, i) => 0.3 * Math.sin(i / 5))';
        const cases = [
            ['process.exit(3) in the main thread', 3, {}, `
                q.load(${JSON.stringify(digitsModel)}).then(() => {
                    q.transcribePcm(${long}).then(() => console.log('finished'));
                    setTimeout(() => { console.log('exit', Date.now()); process.exit(3); }, 100);
                });`],
            ['process.exit(3) with three workers\' calls queued', 3, {}, `
                const { Worker } = require('node:worker_threads');
                q.loadSync(${JSON.stringify(digitsModel)});
                const code = 'const q = require(' + ${JSON.stringify(JSON.stringify(__dirname))} + ');' +
                    'const s = new Float32Array(16000 * 60).map((_, i) => 0.3 * Math.sin(i / 5));' +
                    'for (let i = 0; i < 3; i++) q.transcribePcm(s).then(() => console.log("finished"));' +
                    'require("node:worker_threads").parentPort.postMessage("queued");';
                let queued = 0;
                for (let i = 0; i < 3; i++)
                    new Worker(code, { eval: true }).on('message', () => {
                        if (++queued === 3)
                            setTimeout(() => { console.log('exit', Date.now()); process.exit(3); }, 100);
                    });`],
            ['process.exit(3) with workers started before the main thread loaded the package', 3, { bare: true }, `
                const { Worker } = require('node:worker_threads');
                const code = 'const q = require(' + ${JSON.stringify(JSON.stringify(__dirname))} + ');' +
                    'const { parentPort, workerData } = require("node:worker_threads");' +
                    'if (workerData.load) q.loadSync(' + ${JSON.stringify(JSON.stringify(digitsModel))} + ');' +
                    'const s = new Float32Array(16000 * 60).map((_, i) => 0.3 * Math.sin(i / 5));' +
                    'for (let i = 0; i < 2; i++) q.transcribePcm(s).then(() => console.log("finished"));' +
                    'parentPort.postMessage("queued");';
                // the first loads the model, the second transcribes once it is there
                new Worker(code, { eval: true, workerData: { load: true } }).once('message', () =>
                    new Worker(code, { eval: true, workerData: { load: false } }).once('message', () => {
                        require(${JSON.stringify(__dirname)});
                        setTimeout(() => { console.log('exit', Date.now()); process.exit(3); }, 100);
                    }));`],
            // Node prints the error after the 'exit' listeners; it must still be printed.
            ['an uncaught exception', 1, {}, `
                q.loadSync(${JSON.stringify(digitsModel)});
                q.transcribePcm(${long}).then(() => console.log('finished'));
                setTimeout(() => { console.log('exit', Date.now()); throw new RangeError('thrown while transcribing'); }, 100);`,
            /RangeError: thrown while transcribing\n\s+at /],
        ];
        for (const [what, status, options, script, stderr] of cases) {
            const child = runNode(`process.on('exit', (code) => console.log('listener', code));${script}`, options);
            assert.equal(child.signal, null, `${what}: ended by ${child.signal}; ${child.stderr.slice(-2000)}`);
            assert.equal(child.status, status, `${what}: ${child.stderr.slice(-2000)}`);
            const exitAt = Number(/^exit (\d+)$/m.exec(child.stdout)?.[1]);
            assert.match(child.stdout, new RegExp(`^listener ${status}$`, 'm'), what);
            assert.doesNotMatch(child.stdout, /finished/, what);
            if (stderr)
                assert.match(child.stderr, stderr, what);
            // a minute of samples takes seconds on the digits model
            assert.ok(child.ended - exitAt < 1500, `${what}: the exit took ${child.ended - exitAt} ms`);
        }
    });

    describe('media files', () => {
        let dir;
        const make = (name, ...args) => {
            const file = path.join(dir, name);
            const run = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', en371, ...args, file], { encoding: 'utf8' });
            assert.equal(run.status, 0, run.stderr);
            return file;
        };
        before(() => {
            dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-node-media-'));
        });
        after(() => fs.rmSync(dir, { recursive: true, force: true }));

        test('files the library does not read are decoded by ffmpeg', async () => {
            const wav = quillon.transcribeFileSync(en371);
            const media = [
                // an RF64 header over the same samples: the same document as the WAV
                ['RF64 WAV', make('rf64.wav', '-rf64', 'always', '-c:a', 'pcm_s16le'), wav],
                ['MP3', make('a.mp3', '-c:a', 'libmp3lame', '-b:a', '64k')],
                ['44.1 kHz stereo WAV', make('stereo.wav', '-ar', '44100', '-ac', '2')],
                ['Ogg Vorbis', make('a.ogg', '-c:a', 'libvorbis')],
                ['MP4 with video', make('video.mp4', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-shortest',
                    '-map', '1:v', '-map', '0:a', '-c:v', 'mpeg4', '-c:a', 'aac')],
            ];
            for (const [what, file, same] of media) {
                const doc = await quillon.transcribeFile(file, 'en');
                assert.equal(doc.text_full, ' three seven one', what);
                assertValid(doc);
                assert.deepEqual(quillon.transcribeFileSync(file, 'en'), doc, `${what}, blocking`);
                assert.deepEqual(await quillon.transcribeFileDocument(file, 'en'), doc, `${what}, document`);
                if (same)
                    assert.deepEqual(doc, same, what);
            }
        });

        // Each of the library's WAV layout refusals sends the file to ffmpeg: the package's
        // answer is never that refusal. The library's own answer is asked for directly, so
        // that each row is known to meet the refusal it stands for.
        test('every WAV layout the library refuses goes to ffmpeg', async () => {
            const koffi = require('koffi');
            const lib = koffi.load(process.env.QUILLON_LIBRARY);
            const rawFile = lib.func('void *quillon_transcribe_file(const char *wav_path, const char *language, int translate)');
            const free = lib.func('void quillon_free_string(void *s)');
            const libraryAnswer = (file) => {
                const ptr = rawFile(file, 'en', 0);
                try {
                    return JSON.parse(koffi.decode.string(ptr));
                } finally {
                    free(ptr);
                }
            };
            // a 16 kHz mono 16-bit header whose chunks are given
            const wavOf = (name, chunks) => {
                const body = Buffer.concat([Buffer.from('WAVE'), ...chunks]);
                const file = path.join(dir, name);
                fs.writeFileSync(file, Buffer.concat([Buffer.from('RIFF'), Buffer.from(new Uint32Array([body.length]).buffer), body]));
                return file;
            };
            const fmt = Buffer.from('666d74201000000001000100803e0000007d000002001000', 'hex');
            const whole = fs.readFileSync(en371);
            const cut = path.join(dir, 'cut.wav');
            fs.writeFileSync(cut, whole.subarray(0, whole.length - 2000));
            const speech = ' three seven one';
            const layouts = [
                ['not a RIFF/WAVE file', make('refused.mp3', '-c:a', 'libmp3lame', '-b:a', '64k'), speech],
                ['no data chunk in wav', wavOf('nodata.wav', [fmt, Buffer.from('LIST\x04\x00\x00\x00INFO', 'latin1')]),
                    /^Invalid data found when processing input$/],
                ['truncated wav data chunk', cut, speech],
                ['expected mono wav, got ', make('two.wav', '-ac', '2'), speech],
                ['expected 16000 Hz wav, got ', make('rate.wav', '-ar', '22050'), speech],
                ['unsupported wav format (fmt=', make('u8.wav', '-c:a', 'pcm_u8'), speech],
                ['empty wav data', wavOf('empty.wav', [fmt, Buffer.from('data\x00\x00\x00\x00', 'latin1')]),
                    /^the audio stream holds no samples$/],
            ];
            for (const [refusal, file, expected] of layouts) {
                assert.ok(libraryAnswer(file).error?.startsWith(refusal), `${refusal}: ${JSON.stringify(libraryAnswer(file))}`);
                const doc = await quillon.transcribeFileDocument(file, 'en');
                if (typeof expected === 'string')
                    assert.equal(doc.text_full, expected, refusal);
                else
                    assert.match(doc.error, expected, refusal);
            }
        });

        // The tool decodes through FFmpeg's libraries, the package through the program;
        // their documents must not differ.
        test('an MP4 with video gives the document the quillon tool gives', async (t) => {
            const tool = path.join(path.dirname(process.env.QUILLON_LIBRARY), 'quillon');
            if (!fs.existsSync(tool)) {
                t.skip(`no tool at ${tool}`);
                return;
            }
            const file = make('tool.mp4', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-shortest',
                '-map', '1:v', '-map', '0:a', '-c:v', 'mpeg4', '-c:a', 'aac');
            const run = spawnSync(tool, ['-q', '-m', digitsModel, file], { encoding: 'utf8' });
            assert.equal(run.status, 0, run.stderr);
            assert.deepEqual(libraryDocument(await quillon.transcribeFile(file)), JSON.parse(run.stdout));
        });

        test('names that look like URLs or options are local files', async () => {
            const mp3 = make('x.mp3', '-c:a', 'libmp3lame', '-b:a', '64k');
            fs.mkdirSync(path.join(dir, 'http:'));
            fs.copyFileSync(mp3, path.join(dir, 'http:', 'x'));
            fs.copyFileSync(mp3, path.join(dir, '-i'));
            const cwd = process.cwd();
            process.chdir(dir);
            try {
                for (const name of ['http://x', '-i', 'http:/x'])
                    assert.equal((await quillon.transcribeFile(name, 'en')).text_full, ' three seven one', name);
            } finally {
                process.chdir(cwd);
            }
        });

        test('a file ffmpeg cannot read fails with what ffmpeg said', async () => {
            const junk = path.join(dir, 'junk.mp3');
            fs.writeFileSync(junk, Buffer.alloc(100000, 'not audio at all '));
            const reason = /^ffmpeg could not decode it \(exit status \d+\): .+/s;
            const message = new RegExp(`^${junk.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: ${reason.source.slice(1)}`, 's');
            await assert.rejects(quillon.transcribeFile(junk), { message });
            assert.throws(() => quillon.transcribeFileSync(junk), { message });
            for (const doc of [await quillon.transcribeFileDocument(junk), quillon.transcribeFileDocumentSync(junk)]) {
                assert.match(doc.error, reason);
                assert.ok(doc.error.length < 5000);
            }
        });

        // An upload saved as x.wav that is a playlist or a list of files would otherwise be
        // transcribed as the recording its lines name.
        test('files that name other files are refused, by what they are', async () => {
            const up = path.join(dir, 'up');
            fs.mkdirSync(up, { recursive: true });
            const secret = make('secret.mp3', '-c:a', 'libmp3lame', '-b:a', '64k');
            fs.copyFileSync(secret, path.join(up, 'neighbour.mp3'));
            const refused = ' are refused: a file is decoded from its own bytes only, not from the files it names';
            const cases = [
                ['hls playlist, a name above', '#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n../secret.mp3\n#EXT-X-ENDLIST\n',
                    `hls playlists${refused}`],
                ['hls playlist, an absolute name', `#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n${secret}\n#EXT-X-ENDLIST\n`,
                    `hls playlists${refused}`],
                ['ffconcat list', "ffconcat version 1.0\nfile 'neighbour.mp3'\n", `concat lists${refused}`],
            ];
            const upload = path.join(up, 'upload.wav');
            for (const [what, text, reason] of cases) {
                fs.writeFileSync(upload, text);
                await assert.rejects(quillon.transcribeFile(upload), { message: `${upload}: ${reason}`, file: upload, reason }, what);
                assert.deepEqual(quillon.transcribeFileDocumentSync(upload), { error: reason }, what);
            }
        });

        test('audio past maxAudioSeconds is refused while it is decoded', async () => {
            const mp3 = make('limit.mp3', '-c:a', 'libmp3lame', '-b:a', '64k');
            const en90482 = path.join(path.dirname(en371), 'en-90482.wav'); // 1.97 s
            // a 31 KB WAV whose header says 1 Hz: 8.75 hours at 16 kHz, as fast as ffmpeg reads it
            const oneHz = path.join(dir, 'one-hz.wav');
            const header = Buffer.from('52494646' + '00000000' + '57415645666d7420100000000100010001000000020000000200100064617461' + '18f60000', 'hex');
            fs.writeFileSync(oneHz, Buffer.concat([header, Buffer.alloc(63000)]));
            const cases = [
                ['decoded file', mp3, 1, 'longer than the limit of 1 s of audio'],
                ['library WAV', en90482, 1.8, 'longer than the limit of 1.8 s of audio'],
                ['hours from a small file', oneHz, 2.5, 'longer than the limit of 2.5 s of audio'],
                ['a limit written as C writes it', mp3, 1e-5, 'longer than the limit of 1e-05 s of audio'],
                ['library WAV of exactly the limit', en371, 1.69, null],
                ['no limit', en90482, null, null],
            ];
            for (const [what, file, maxAudioSeconds, reason] of cases) {
                const options = { maxAudioSeconds };
                if (reason === null) {
                    assert.ok((await quillon.transcribeFile(file, 'en', false, options)).text_full, what);
                    continue;
                }
                await assert.rejects(quillon.transcribeFile(file, 'en', false, options), { reason, file }, what);
                assert.throws(() => quillon.transcribeFileSync(file, 'en', false, options), { reason, file }, `${what}, blocking`);
                assert.deepEqual(await quillon.transcribeFileDocument(file, 'en', false, options), { error: reason }, what);
            }
            for (const bad of [0, -5, NaN, Infinity])
                assert.throws(() => quillon.transcribeFileSync(en371, 'en', false, { maxAudioSeconds: bad }), RangeError);
            await assert.rejects(quillon.transcribeFile(en371, 'en', false, { maxAudioSeconds: '60' }), TypeError);
            assert.equal(quillon.DEFAULT_MAX_AUDIO_SECONDS, 3600);
        });

        test('without ffmpeg the error says what to install', () => {
            const mp3 = make('none.mp3', '-c:a', 'libmp3lame', '-b:a', '64k');
            const child = runNode(`
                q.loadSync(${JSON.stringify(digitsModel)});
                const said = [];
                try { q.transcribeFileSync(${JSON.stringify(mp3)}); } catch (err) { said.push(err.message); }
                said.push(q.transcribeFileDocumentSync(${JSON.stringify(mp3)}).error);
                q.transcribeFile(${JSON.stringify(mp3)}).catch((err) => {
                    said.push(err.message);
                    return q.transcribeFile(${JSON.stringify(en371)});
                }).then((doc) => console.log(JSON.stringify([...said, doc.text_full])));`, { env: { PATH: '' } });
            assert.equal(child.status, 0, child.stderr);
            const said = JSON.parse(child.stdout);
            assert.equal(said.pop(), ' three seven one', 'a WAV the library reads needs no ffmpeg');
            assert.equal(said.length, 3);
            for (const message of said)
                assert.match(message, /needs the ffmpeg program to read this file: install ffmpeg \(Debian: apt install ffmpeg\)$/);
        });
    });
});
