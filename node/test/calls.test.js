// How calls reach the library, on the digits model: the samples it reads, the event loop
// and libuv's pool left free, the queue and its signals, workers, and exits mid-call.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const { monitorEventLoopDelay } = require('node:perf_hooks');
const { Worker } = require('node:worker_threads');
const {
    packageDir, quillon, model, digitsModel, sample, readPcm16, runNode,
} = require('./helpers');

before(() => quillon.loadSync(model));
after(() => quillon.unloadSync());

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
            const q = require(${JSON.stringify(packageDir)});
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
                const code = 'const q = require(' + ${JSON.stringify(JSON.stringify(packageDir))} + ');' +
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
                const code = 'const q = require(' + ${JSON.stringify(JSON.stringify(packageDir))} + ');' +
                    'const { parentPort, workerData } = require("node:worker_threads");' +
                    'if (workerData.load) q.loadSync(' + ${JSON.stringify(JSON.stringify(digitsModel))} + ');' +
                    'const s = new Float32Array(16000 * 60).map((_, i) => 0.3 * Math.sin(i / 5));' +
                    'for (let i = 0; i < 2; i++) q.transcribePcm(s).then(() => console.log("finished"));' +
                    'parentPort.postMessage("queued");';
                // the first loads the model, the second transcribes once it is there
                new Worker(code, { eval: true, workerData: { load: true } }).once('message', () =>
                    new Worker(code, { eval: true, workerData: { load: false } }).once('message', () => {
                        require(${JSON.stringify(packageDir)});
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
});
