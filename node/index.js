'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { types, inspect } = require('node:util');
const { spawn, spawnSync } = require('node:child_process');
const { constants: bufferConstants } = require('node:buffer');
const { isMainThread, getEnvironmentData, setEnvironmentData } = require('node:worker_threads');
const koffi = require('koffi');

const SONAME = 'libquillon.so.1';
const MODEL_NAME = 'ggml-quillon-digits.bin';
// Filled by `npm pack` (scripts/bundle.sh); absent in a source checkout.
const bundledDir = path.join(__dirname, 'lib');

// QUILLON_LIBRARY wins, so that a host can point an installed package at another build;
// then the copy bundled in the package; then whatever the system's loader finds.
function chooseLibrary() {
    const fromEnv = process.env.QUILLON_LIBRARY;
    if (fromEnv)
        return { file: fromEnv, origin: 'QUILLON_LIBRARY' };
    const bundled = path.join(bundledDir, SONAME);
    if (fs.existsSync(bundled))
        return { file: bundled, origin: 'the package' };
    return { file: SONAME, origin: 'the system' };
}

const chosen = chooseLibrary();
let lib;
try {
    lib = koffi.load(chosen.file);
} catch (err) {
    const hint = chosen.origin === 'the system'
        ? `the package has no ${SONAME} in ${bundledDir} and the system's loader found none; ` +
          'install libquillon1 or set QUILLON_LIBRARY to the library\'s path'
        : `it came from ${chosen.origin}`;
    throw new Error(`cannot load ${chosen.file} (${hint}): ${err.message}`, { cause: err });
}

// The file the loader actually opened, which for the system's library is known only
// after the fact; /proc/self/maps names it, whatever symlinks led there.
function loadedFile() {
    try {
        for (const line of fs.readFileSync('/proc/self/maps', 'utf8').split('\n')) {
            const at = line.indexOf('/');
            const file = at === -1 ? '' : line.slice(at);
            if (path.basename(file).startsWith('libquillon.so'))
                return file;
        }
    } catch {
        // no procfs: fall back to the name that was given
    }
    return chosen.file;
}
const libraryPath = loadedFile();

// The shipped digits model travels beside the bundled library, and an installed tree
// keeps it in share/quillon next to its lib folder (lib/ or lib/<multiarch>/).
function findDefaultModel() {
    if (!path.isAbsolute(libraryPath))
        return null;
    const dir = path.dirname(libraryPath);
    const candidates = [
        path.join(dir, MODEL_NAME),
        path.join(dir, '../share/quillon', MODEL_NAME),
        path.join(dir, '../../share/quillon', MODEL_NAME),
    ];
    return candidates.find((file) => fs.existsSync(file)) ?? null;
}
const defaultModel = findDefaultModel();

const native = {
    load: lib.func('int quillon_load(const char *model_path)'),
    unload: lib.func('void quillon_unload(void)'),
    lastError: lib.func('const char *quillon_last_error(void)'),
    version: lib.func('const char *quillon_version(void)'),
    // The transcription texts are declared as void * rather than char *: koffi would
    // otherwise copy them into JS strings and drop the pointer, leaking every one.
    freeString: lib.func('void quillon_free_string(void *s)'),
    transcribePcm: lib.func('void *quillon_transcribe_pcm(const float *pcm, int n_samples, const char *language, int translate)'),
    transcribeFile: lib.func('void *quillon_transcribe_file(const char *wav_path, const char *language, int translate)'),
    // dlsym searches the library's dependencies too, so this is the C library's _exit
    // whatever that library's file is called (see leaveAtOnce below).
    exitAtOnce: lib.func('void _exit(int status)'),
    // the C library's words for an errno, which the quillon tool prints
    strerror: lib.func('const char *strerror(int errnum)'),
};

// koffi turns whatever it is given into a pointer: a number becomes an address and a
// Buffer is passed without a terminating NUL, so every argument is checked here first.
function describe(value) {
    if (value === null || value === undefined)
        return String(value);
    let what = typeof value;
    if (Buffer.isBuffer(value))
        what = 'Buffer';
    else if (Array.isArray(value))
        what = 'array';
    else if (ArrayBuffer.isView(value))
        what = value.constructor?.name ?? 'typed array';
    else if (what === 'object')
        what = `object (${Object.prototype.toString.call(value)})`;
    return `${/^[aeiou]/i.test(what) ? 'an' : 'a'} ${what}`;
}

function checkText(value, name) {
    if (typeof value !== 'string')
        throw new TypeError(`${name} must be a string, not ${describe(value)}`);
    // C would stop reading at the NUL and act on a shorter path or language.
    if (value.includes('\0'))
        throw new TypeError(`${name} must not contain a NUL character`);
    // A lone surrogate has no UTF-8 form; it would reach the library as U+FFFD and name
    // some other file.
    if (!value.isWellFormed())
        throw new TypeError(`${name} must not contain a lone surrogate`);
    return value;
}

function checkLanguage(language) {
    return language === null || language === undefined ? null : checkText(language, 'language');
}

function checkTranslate(translate) {
    if (translate === undefined)
        return 0;
    if (typeof translate !== 'boolean')
        throw new TypeError(`translate must be a boolean, not ${describe(translate)}`);
    return translate ? 1 : 0;
}

function checkOptions(options) {
    if (options === undefined)
        return undefined;
    if (options === null || typeof options !== 'object')
        throw new TypeError(`options must be an object, not ${describe(options)}`);
    const { signal } = options;
    if (signal !== undefined && !(signal instanceof AbortSignal))
        throw new TypeError(`options.signal must be an AbortSignal, not ${describe(signal)}`);
    return signal;
}

// An hour, as quillon-server's default: a caller that transcribes what others send is
// protected without saying so.
const DEFAULT_MAX_AUDIO_SECONDS = 3600;

// The most audio a file may hold: options.maxAudioSeconds, a positive number of seconds,
// or null for no limit but the library's.
function checkMaxSeconds(options) {
    const seconds = options?.maxAudioSeconds;
    if (seconds === undefined)
        return DEFAULT_MAX_AUDIO_SECONDS;
    if (seconds === null)
        return null;
    if (typeof seconds !== 'number')
        throw new TypeError(`options.maxAudioSeconds must be a number of seconds or null, not ${describe(seconds)}`);
    if (!(seconds > 0 && Number.isFinite(seconds)))
        throw new RangeError(`options.maxAudioSeconds must be a positive number of seconds, not ${seconds}`);
    return seconds;
}

const MAX_SAMPLES = 2 ** 31 - 1; // n_samples is a C int

// A view's size as the engine knows it. `length`, `byteLength` and `byteOffset` are
// properties a caller can shadow on the object or a subclass (or redefine on the shared
// prototype after this file has run), and the library would read as many samples as
// they claim; these getters, taken once here, read the view's own slots.
const typedArrayPrototype = Object.getPrototypeOf(Uint8Array.prototype);
const viewByteLength = Object.getOwnPropertyDescriptor(typedArrayPrototype, 'byteLength').get;
const viewByteOffset = Object.getOwnPropertyDescriptor(typedArrayPrototype, 'byteOffset').get;
const viewBuffer = Object.getOwnPropertyDescriptor(typedArrayPrototype, 'buffer').get;

// Float64Array and arrays of numbers are copied into a Float32Array; other typed arrays
// are refused rather than converted, because integer samples would need a scale that
// only the caller knows (16-bit PCM divides by 32768). The answer is a plain
// Float32Array over exactly the caller's samples, and whether it is already a copy.
function checkSamples(samples) {
    let f32;
    let copied = true;
    if (types.isFloat32Array(samples)) {
        const count = Math.floor(viewByteLength.call(samples) / 4);
        // a view of a buffer that was transferred away has no samples, and no view can be
        // made of that buffer
        f32 = count === 0 ? new Float32Array(0)
            : new Float32Array(viewBuffer.call(samples), viewByteOffset.call(samples), count);
        copied = false;
    } else if (types.isFloat64Array(samples)) {
        f32 = new Float32Array(samples);
    } else if (Array.isArray(samples)) {
        const bad = samples.findIndex((x) => typeof x !== 'number');
        if (bad !== -1)
            throw new TypeError(`samples[${bad}] must be a number, not ${describe(samples[bad])}`);
        f32 = Float32Array.from(samples);
    } else {
        throw new TypeError('samples must be a Float32Array (or a Float64Array or an array of numbers, ' +
                            `which are copied), not ${describe(samples)}`);
    }
    const count = viewByteLength.call(f32) / 4;
    if (count > MAX_SAMPLES)
        throw new RangeError(`samples has ${count} elements; the library takes at most ${MAX_SAMPLES}`);
    return { f32, count, copied };
}

// The message is read right after the failing call because the library keeps one
// process-wide text that the next failure overwrites.
function takeDocument(ptr) {
    if (ptr === null || ptr === 0n)
        throw new Error(native.lastError());
    let doc;
    try {
        doc = JSON.parse(koffi.decode.string(ptr));
    } finally {
        native.freeString(ptr);
    }
    return withSeconds(doc);
}

// whisper.cpp's times count 10 ms units although the library names them _ms; seconds
// beside them spare every caller that trap. The library's own members stay as they are.
function withSeconds(doc) {
    if (Array.isArray(doc.segments)) {
        for (const segment of doc.segments) {
            segment.start = segment.t0_ms / 100;
            segment.end = segment.t1_ms / 100;
        }
    }
    return doc;
}

function isError(doc) {
    return Object.prototype.hasOwnProperty.call(doc, 'error');
}

function unwrap(doc) {
    if (isError(doc))
        throw new Error(doc.error);
    return doc;
}

// ---- Files the library's WAV reader refuses, through the ffmpeg program ----

// These must stay the exact starts of the library's WAV layout refusals, the messages of
// its WAV reader (WAV_MSG_* in src/common/quillon_common.h), and of its refusal of a file
// of no size (empty, or no regular file, such as a FIFO): a file refused for one of them
// is decoded by ffmpeg instead. Any other failure (no model, a bad language) is the
// library's answer as it is.
const WAV_LAYOUT_REFUSALS = [
    'not a RIFF/WAVE file',
    'no data chunk in wav',
    'truncated wav data chunk',
    'expected mono wav, got ',
    'expected 16000 Hz wav, got ',
    'unsupported wav format (fmt=',
    'empty wav data',
    'cannot stat file: ',
];

function isLayoutRefusal(doc) {
    return isError(doc) && typeof doc.error === 'string' &&
        WAV_LAYOUT_REFUSALS.some((start) => doc.error.startsWith(start));
}

const SAMPLE_RATE = 16000;

// A file that cannot be transcribed: `reason` in the words of the quillon tool and the
// other hosts, the message naming the file first, as the tool's line does. The document
// forms give the reason as their error.
class FileError extends Error {
    constructor(file, reason) {
        super(`${file}: ${reason}`);
        this.file = file;
        this.reason = reason;
    }
}

// cli/media-formats.txt: the demuxers whose files are decoded, and the words for the
// others. The package carries it in lib/; a source checkout has it in cli/.
let mediaFormats = null;

function readMediaFormats() {
    const candidates = [path.join(bundledDir, 'media-formats.txt'), path.join(__dirname, '..', 'cli', 'media-formats.txt')];
    const found = candidates.find((file) => fs.existsSync(file));
    if (!found)
        throw new Error(`this copy of the package has no media-formats.txt (looked for ${candidates.join(' and ')})`);
    const formats = { read: [], refused: [], say: {} };
    for (const line of fs.readFileSync(found, 'utf8').split('\n')) {
        const [word, ...rest] = line.split(' ');
        if (word === 'read')
            formats.read.push(rest[0]);
        else if (word === 'refuse')
            formats.refused.push({ name: rest[0], kind: rest.slice(1).join(' ') });
        else if (word === 'say')
            formats.say[rest[0]] = rest.slice(1).join(' ');
    }
    return formats;
}

function formats() {
    mediaFormats ??= readMediaFormats();
    return mediaFormats;
}

// The message for a demuxer that is not read, its names as FFmpeg gives them ("mov,mp4,...").
function formatRefusal(names) {
    const given = names.split(',');
    const refused = formats().refused.find(({ name }) => given.includes(name));
    return refused ? formats().say.refused.replace('%s', refused.kind) : formats().say.other.replace('%s', names);
}

// `file:` and the whitelist keep ffmpeg to local files: a path such as `http://x` is a
// file of that name, and one such as `-i` cannot pass for an option. Only the demuxers
// that read one file are allowed, so a playlist or a list of files is refused rather
// than followed. No shell is involved.
function ffmpegArguments(file) {
    return ['-nostdin', '-hide_banner', '-loglevel', 'error', '-protocol_whitelist', 'file',
        '-format_whitelist', formats().read.join(','),
        '-i', `file:${path.resolve(file)}`, '-vn', '-ar', '16000', '-ac', '1', '-f', 'f32le', 'pipe:1'];
}

const STDERR_LIMIT = 4096; // of ffmpeg's complaint kept for the message

// Why the file cannot be read at all, in the tool's words (the C library's strerror), or null.
function problemOf(err) {
    return typeof err.errno === 'number' ? native.strerror(-err.errno) : err.message;
}

function inputProblem(file) {
    let st;
    try {
        st = fs.statSync(file);
    } catch (err) {
        return problemOf(err);
    }
    if (st.isDirectory())
        return 'is a directory';
    try {
        fs.accessSync(file, fs.constants.R_OK);
    } catch (err) {
        return problemOf(err);
    }
    return null;
}

// The most samples maxSeconds allows, as the tool counts them: a limit as written, such
// as 1.69 s, is met by audio of exactly that length.
function sampleLimit(maxSeconds) {
    if (maxSeconds === null)
        return MAX_SAMPLES;
    const n = maxSeconds * SAMPLE_RATE + 1e-6;
    return n < MAX_SAMPLES ? Math.floor(n) : MAX_SAMPLES;
}

// A number as C's %g writes it, as the tool's message does: six significant digits,
// no trailing zeros, an exponent past them.
function formatG(x) {
    const exponent = Number(x.toExponential(5).split('e')[1]);
    if (exponent < -4 || exponent >= 6) {
        const [mantissa, exp] = x.toExponential(5).split('e');
        const digits = mantissa.includes('.') ? mantissa.replace(/0+$/, '').replace(/\.$/, '') : mantissa;
        const sign = exp.startsWith('-') ? '-' : '+';
        return `${digits}e${sign}${exp.replace(/^[-+]/, '').padStart(2, '0')}`;
    }
    const fixed = x.toFixed(Math.max(0, 5 - exponent));
    return fixed.includes('.') ? fixed.replace(/0+$/, '').replace(/\.$/, '') : fixed;
}

function tooLong(maxSeconds) {
    if (sampleLimit(maxSeconds) < MAX_SAMPLES)
        return `longer than the limit of ${formatG(maxSeconds)} s of audio`;
    return `more than ${Math.floor(MAX_SAMPLES / SAMPLE_RATE)} s of audio, which is more than one call can take`;
}

// Whether a WAV the library reads could hold more than the limit: 16-bit samples and a
// header of 44 bytes at the least. Such a file is decoded by ffmpeg instead, which holds
// the limit while it decodes.
function mayBeLonger(file, maxSeconds) {
    try {
        return Math.floor((fs.statSync(file).size - 44) / 2) > sampleLimit(maxSeconds);
    } catch {
        return false;
    }
}

function spawnFailure(file, refusal, err) {
    if (err.code === 'ENOENT')
        return new FileError(file, `${refusal}; quillon needs the ffmpeg program to read this file: ` +
                             'install ffmpeg (Debian: apt install ffmpeg)');
    return new FileError(file, `${refusal}, and ffmpeg cannot be started: ${err.message}`);
}

// "[hls @ 0x55d0c0ffee00] Format not on whitelist 'wav,...'": the demuxer FFmpeg chose,
// which is not read.
const NOT_ON_WHITELIST = /^\[([^\]@ ]+) @ 0x[0-9a-f]+\] Format not on whitelist /m;

// What ffmpeg's failure means, in the words of the tool's decoder where it has them
// (which shares FFmpeg's libraries and its words for a file it cannot open or read).
function ffmpegFailure(file, status, signal, stderr) {
    const said = stderr.trim();
    const refused = NOT_ON_WHITELIST.exec(said);
    if (refused)
        return new FileError(file, formatRefusal(refused[1]));
    if (said.endsWith('Output file #0 does not contain any stream'))
        return new FileError(file, 'no audio stream');
    const url = `file:${path.resolve(file)}: `;
    const last = said.slice(said.lastIndexOf('\n') + 1);
    if (last.startsWith(url))
        return new FileError(file, last.slice(url.length));
    const how = signal ? `ended by ${signal}` : `exit status ${status}`;
    return new FileError(file, `ffmpeg could not decode it (${how})${said ? `: ${said}` : ''}`);
}

function checkDecoded(file, count) {
    if (count === 0)
        throw new FileError(file, 'the audio stream holds no samples');
}

// ffmpeg's output collected in place: one buffer that doubles when full, up to the most
// it may hold, so the memory is the samples and at most as much again, never a list of
// chunks joined at the end.
class SampleCollector {
    constructor(most) {
        this.most = most;
        this.bytes = new Uint8Array(Math.min(1 << 20, most));
        this.length = 0;
    }

    // false once the bytes would pass the most, which are then not taken
    append(chunk) {
        if (this.length + chunk.length > this.most)
            return false;
        if (this.length + chunk.length > this.bytes.length) {
            let size = this.bytes.length * 2;
            while (size < this.length + chunk.length)
                size *= 2;
            const grown = new Uint8Array(Math.min(size, this.most));
            grown.set(this.bytes.subarray(0, this.length));
            this.bytes = grown;
        }
        this.bytes.set(chunk, this.length);
        this.length += chunk.length;
        return true;
    }

    get count() {
        return Math.floor(this.length / 4);
    }

    samples() {
        return new Float32Array(this.bytes.buffer, 0, this.count);
    }
}

// The first STDERR_LIMIT bytes: ffmpeg names the cause first.
class BoundedText {
    constructor(limit) {
        this.chunks = [];
        this.room = limit;
    }

    append(chunk) {
        if (this.room <= 0)
            return;
        const kept = chunk.subarray(0, this.room);
        this.chunks.push(kept);
        this.room -= kept.length;
    }

    toString() {
        return Buffer.concat(this.chunks).toString('utf8');
    }
}

// The samples' bytes up to the limit; past it, ffmpeg is stopped.
function mostBytes(maxSeconds) {
    return 4 * sampleLimit(maxSeconds);
}

function decodeWithFfmpeg(file, refusal, maxSeconds) {
    return new Promise((resolve, reject) => {
        const collected = new SampleCollector(mostBytes(maxSeconds));
        const stderr = new BoundedText(STDERR_LIMIT);
        let settled = false;
        const settle = (fn, value) => {
            if (!settled) {
                settled = true;
                fn(value);
            }
        };
        let child;
        try {
            child = spawn('ffmpeg', ffmpegArguments(file), { stdio: ['ignore', 'pipe', 'pipe'] });
        } catch (err) {
            settle(reject, spawnFailure(file, refusal, err));
            return;
        }
        child.on('error', (err) => settle(reject, spawnFailure(file, refusal, err)));
        child.stdout.on('data', (chunk) => {
            if (settled)
                return;
            if (!collected.append(chunk)) {
                child.kill('SIGKILL');
                settle(reject, new FileError(file, tooLong(maxSeconds)));
            }
        });
        child.stderr.on('data', (chunk) => stderr.append(chunk));
        child.on('close', (status, signal) => {
            if (status !== 0) {
                settle(reject, ffmpegFailure(file, status, signal, stderr.toString()));
                return;
            }
            try {
                checkDecoded(file, collected.count);
                settle(resolve, collected.samples());
            } catch (err) {
                settle(reject, err);
            }
        });
    });
}

// spawnSync gathers the whole output before it returns (and joins it once more), so the
// blocking form holds up to twice the samples and stops at the largest Buffer Node makes;
// at the limit, spawnSync stops ffmpeg.
function decodeWithFfmpegSync(file, refusal, maxSeconds) {
    // maxBuffer holds for stderr too, which a tiny limit must leave room for
    const most = mostBytes(maxSeconds);
    const run = spawnSync('ffmpeg', ffmpegArguments(file), {
        stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: Math.min(Math.max(most, 1 << 20), bufferConstants.MAX_LENGTH),
    });
    if (run.error?.code === 'ENOBUFS' && most < bufferConstants.MAX_LENGTH)
        throw new FileError(file, tooLong(maxSeconds));
    if (run.error?.code === 'ENOBUFS')
        throw new FileError(file, `ffmpeg's output is over ${bufferConstants.MAX_LENGTH} bytes, more than the ` +
                            'blocking form collects (the asynchronous transcribeFile has no such limit)');
    if (run.error)
        throw spawnFailure(file, refusal, run.error);
    if (run.status !== 0)
        throw ffmpegFailure(file, run.status, run.signal, run.stderr.subarray(0, STDERR_LIMIT).toString('utf8'));
    const out = run.stdout;
    const count = Math.floor(out.length / 4);
    if (out.length > most)
        throw new FileError(file, tooLong(maxSeconds));
    checkDecoded(file, count);
    // A Float32Array must start on a multiple of 4 within its ArrayBuffer.
    if (out.byteOffset % 4 === 0)
        return new Float32Array(out.buffer, out.byteOffset, count);
    return new Float32Array(Uint8Array.prototype.slice.call(out, 0, count * 4).buffer);
}

// ---- Calls off the main thread, one at a time ----

// Every package instance (the main thread's and each worker's) sends the library one
// call at a time: the library runs one transcription at a time anyway, and a call waiting
// in it would hold one of libuv's few pool threads that file and DNS work need. The rest
// wait here, in the order they were made, where a signal can still take them back.
const waiting = [];
let busy = false;

// The waiting calls of each signal, under one listener per signal: a host that gives many
// calls one signal (to cancel them all) would otherwise pile a listener per call onto it,
// and Node warns of a leak past ten. The entry lives as long as the signal does.
const waitingBySignal = new WeakMap();

function abortWaiting(signal) {
    const jobs = waitingBySignal.get(signal);
    for (const job of jobs) {
        waiting.splice(waiting.indexOf(job), 1);
        job.reject(signal.reason);
    }
    jobs.clear();
}

function watch(job) {
    let jobs = waitingBySignal.get(job.signal);
    if (!jobs) {
        jobs = new Set();
        waitingBySignal.set(job.signal, jobs);
        job.signal.addEventListener('abort', () => abortWaiting(job.signal), { once: true });
    }
    jobs.add(job);
}

function unwatch(job) {
    waitingBySignal.get(job.signal).delete(job);
}

function enqueue(signal, work) {
    return new Promise((resolve, reject) => {
        if (signal?.aborted) {
            reject(signal.reason);
            return;
        }
        const job = { work, resolve, reject, signal };
        if (signal)
            watch(job);
        waiting.push(job);
        startNext();
    });
}

function startNext() {
    if (busy || waiting.length === 0)
        return;
    const job = waiting.shift();
    if (job.signal)
        unwatch(job);
    busy = true;
    let done;
    try {
        done = Promise.resolve(job.work());
    } catch (err) {
        done = Promise.reject(err);
    }
    done.then(job.resolve, job.reject).finally(() => {
        busy = false;
        startNext();
    });
}

// How many calls are inside the library, so that the main thread's exit knows whether one
// is still running in any thread. Workers started after an instance was loaded inherit its
// counter through the environment data; an instance that starts a counter of its own tells
// the main thread's instance of it over a channel, and answers it when that instance comes
// later and asks.
const FLIGHTS_KEY = 'quillon:calls-inside-the-library';
let flights = getEnvironmentData(FLIGHTS_KEY);
const ownCounter = !(flights instanceof Int32Array);
if (ownCounter) {
    flights = new Int32Array(new SharedArrayBuffer(4));
    setEnvironmentData(FLIGHTS_KEY, flights);
}
const counters = [flights];
const channel = new BroadcastChannel(FLIGHTS_KEY);
channel.unref();
if (isMainThread) {
    channel.onmessage = ({ data }) => {
        if (data instanceof Int32Array)
            counters.push(data);
    };
    channel.postMessage('ask');
} else if (ownCounter) {
    channel.onmessage = ({ data }) => {
        if (data === 'ask')
            channel.postMessage(flights);
    };
    channel.postMessage(flights);
}

function callsInside() {
    return counters.some((counter) => Atomics.load(counter, 0) > 0);
}

function callSync(fn, ...args) {
    Atomics.add(flights, 0, 1);
    try {
        return fn(...args);
    } finally {
        Atomics.sub(flights, 0, 1);
    }
}

// koffi runs the call on a thread of libuv's pool and calls back on this thread. It passes
// a typed array's memory without a reference to it, so the callback holds the arguments
// until the call has returned, lest the collector free samples the library is reading.
function callAsync(fn, ...args) {
    return new Promise((resolve, reject) => {
        Atomics.add(flights, 0, 1);
        try {
            fn.async(...args, (err, result) => {
                Atomics.sub(flights, 0, 1);
                args.length = 0;
                if (err)
                    reject(err);
                else
                    resolve(result);
            });
        } catch (err) {
            Atomics.sub(flights, 0, 1);
            reject(err);
        }
    });
}

// An exit while a call runs on another thread must neither wait for it nor pull the
// library from under it: Node's exit joins libuv's pool threads and the workers, which
// wait for the call (up to a whole transcription), and exit() would then run the C++
// library's static destructors while that thread may still be using them. So once the
// process's own 'exit' listeners have run, _exit ends it with the status as it stands,
// skipping those destructors; the other threads end with the process. What is lost is
// what Node's own process.exit() loses too: output that a full pipe has not yet taken
// (files and terminals are written synchronously). Without a call in flight the exit is
// Node's usual one.
// An uncaught exception emits 'exit' before Node prints it, so the error that ends the
// process is kept here and printed before _exit, in place of Node's report.
let fatalError = null;

function leaveAtOnce(code) {
    if (!isMainThread || !callsInside())
        return;
    const listeners = process.listeners('exit');
    try {
        for (const listener of listeners.slice(listeners.indexOf(leaveAtOnce) + 1))
            listener.call(process, code);
    } catch (err) {
        console.error(err);
    }
    if (fatalError)
        process.stderr.write(`${inspect(fatalError.error)}\n\nNode.js ${process.version}\n`);
    const status = Number(process.exitCode ?? code);
    native.exitAtOnce(Number.isInteger(status) ? status : 1);
}
if (isMainThread) {
    process.on('exit', leaveAtOnce);
    process.on('uncaughtExceptionMonitor', (error) => {
        if (process.listenerCount('uncaughtException') === 0)
            fatalError = { error };
    });
}

// ---- The exports ----

function loadSync(modelPath) {
    checkText(modelPath, 'modelPath');
    if (callSync(native.load, modelPath) !== 0)
        throw new Error(native.lastError());
}

async function load(modelPath, options) {
    checkText(modelPath, 'modelPath');
    const signal = checkOptions(options);
    return enqueue(signal, async () => {
        if (await callAsync(native.load, modelPath) !== 0)
            throw new Error(native.lastError());
    });
}

function unloadSync() {
    callSync(native.unload);
}

async function unload(options) {
    const signal = checkOptions(options);
    return enqueue(signal, () => callAsync(native.unload));
}

function version() {
    return native.version();
}

// A file's transcription: the library reads the WAV files it takes; anything else, and a
// WAV that may hold more than the limit, goes through ffmpeg. The document, or the
// library's error document; a failure of the file itself throws a FileError.
function* fileSteps(file, maxSeconds) {
    const problem = inputProblem(file);
    if (problem)
        throw new FileError(file, problem);
    let refusal = maxSeconds === null ? 'it may hold more audio than one call can take'
        : `it may hold more than the limit of ${formatG(maxSeconds)} s of audio`;
    if (!mayBeLonger(file, maxSeconds)) {
        const doc = yield { library: true };
        if (!isLayoutRefusal(doc))
            return doc;
        refusal = doc.error;
    }
    const samples = yield { refusal };
    return yield { samples };
}

function fileDocumentSync(file, lang, tr, maxSeconds) {
    const steps = fileSteps(file, maxSeconds);
    let step = steps.next();
    while (!step.done) {
        const { library, refusal, samples } = step.value;
        if (library)
            step = steps.next(takeDocument(callSync(native.transcribeFile, file, lang, tr)));
        else if (refusal !== undefined)
            step = steps.next(decodeWithFfmpegSync(file, refusal, maxSeconds));
        else
            step = steps.next(takeDocument(callSync(native.transcribePcm, samples, samples.length, lang, tr)));
    }
    return step.value;
}

async function fileDocument(file, lang, tr, maxSeconds) {
    const steps = fileSteps(file, maxSeconds);
    let step = steps.next();
    while (!step.done) {
        const { library, refusal, samples } = step.value;
        if (library)
            step = steps.next(takeDocument(await callAsync(native.transcribeFile, file, lang, tr)));
        else if (refusal !== undefined)
            step = steps.next(await decodeWithFfmpeg(file, refusal, maxSeconds));
        else
            step = steps.next(takeDocument(await callAsync(native.transcribePcm, samples, samples.length, lang, tr)));
    }
    return step.value;
}

function asDocument(err) {
    if (err instanceof FileError)
        return { error: err.reason };
    throw err;
}

// The document forms return the library's document as it is, result or error, for hosts
// that want to examine or forward error documents rather than catch them; a file's own
// failures come as error documents too, their error the reason alone.
function transcribeFileDocumentSync(wavPath, language = null, translate = false, options = undefined) {
    checkText(wavPath, 'wavPath');
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    checkOptions(options);
    const maxSeconds = checkMaxSeconds(options);
    try {
        return fileDocumentSync(wavPath, lang, tr, maxSeconds);
    } catch (err) {
        return asDocument(err);
    }
}

async function transcribeFileDocument(wavPath, language = null, translate = false, options = undefined) {
    checkText(wavPath, 'wavPath');
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    const signal = checkOptions(options);
    const maxSeconds = checkMaxSeconds(options);
    return enqueue(signal, () => fileDocument(wavPath, lang, tr, maxSeconds).catch(asDocument));
}

function transcribeFileSync(wavPath, language = null, translate = false, options = undefined) {
    checkText(wavPath, 'wavPath');
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    checkOptions(options);
    return unwrap(fileDocumentSync(wavPath, lang, tr, checkMaxSeconds(options)));
}

async function transcribeFile(wavPath, language = null, translate = false, options = undefined) {
    checkText(wavPath, 'wavPath');
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    const signal = checkOptions(options);
    const maxSeconds = checkMaxSeconds(options);
    return enqueue(signal, async () => unwrap(await fileDocument(wavPath, lang, tr, maxSeconds)));
}

function transcribePcmSync(samples, language = null, translate = false) {
    const { f32, count } = checkSamples(samples);
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    return unwrap(takeDocument(callSync(native.transcribePcm, f32, count, lang, tr)));
}

async function transcribePcm(samples, language = null, translate = false, options = undefined) {
    const { f32, count, copied } = checkSamples(samples);
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    const signal = checkOptions(options);
    // The library reads the samples on another thread while this one runs on: a copy of
    // our own cannot be changed, shrunk (a resizable ArrayBuffer) or transferred away
    // meanwhile, and holds the samples as they were at the call.
    const own = copied ? f32 : new Float32Array(f32);
    return enqueue(signal, async () =>
        unwrap(takeDocument(await callAsync(native.transcribePcm, own, count, lang, tr))));
}

module.exports = {
    load, loadSync, unload, unloadSync, version,
    transcribeFile, transcribeFileSync, transcribeFileDocument, transcribeFileDocumentSync,
    transcribePcm, transcribePcmSync,
    libraryPath, defaultModel, DEFAULT_MAX_AUDIO_SECONDS,
};
