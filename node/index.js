'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { types } = require('node:util');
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

const MAX_SAMPLES = 2 ** 31 - 1; // n_samples is a C int

// Float64Array and arrays of numbers are copied into a Float32Array; other typed arrays
// are refused rather than converted, because integer samples would need a scale that
// only the caller knows (16-bit PCM divides by 32768).
function checkSamples(samples) {
    let f32;
    if (types.isFloat32Array(samples)) {
        f32 = samples;
    } else if (types.isFloat64Array(samples)) {
        f32 = Float32Array.from(samples);
    } else if (Array.isArray(samples)) {
        const bad = samples.findIndex((x) => typeof x !== 'number');
        if (bad !== -1)
            throw new TypeError(`samples[${bad}] must be a number, not ${describe(samples[bad])}`);
        f32 = Float32Array.from(samples);
    } else {
        throw new TypeError('samples must be a Float32Array (or a Float64Array or an array of numbers, ' +
                            `which are copied), not ${describe(samples)}`);
    }
    if (f32.length > MAX_SAMPLES)
        throw new RangeError(`samples has ${f32.length} elements; the library takes at most ${MAX_SAMPLES}`);
    return f32;
}

function load(modelPath) {
    checkText(modelPath, 'modelPath');
    if (native.load(modelPath) !== 0)
        throw new Error(native.lastError());
}

function unload() {
    native.unload();
}

function version() {
    return native.version();
}

// The message is read right after the failing call because the library keeps one
// process-wide text that the next failure overwrites.
function takeDocument(ptr) {
    if (ptr === null || ptr === 0n)
        throw new Error(native.lastError());
    try {
        return JSON.parse(koffi.decode.string(ptr));
    } finally {
        native.freeString(ptr);
    }
}

function unwrap(doc) {
    if (Object.prototype.hasOwnProperty.call(doc, 'error'))
        throw new Error(doc.error);
    return doc;
}

// Returns the library's document as it is, result or error, for hosts that want to
// examine or forward error documents rather than catch them.
function transcribeFileDocument(wavPath, language = null, translate = false) {
    checkText(wavPath, 'wavPath');
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    return takeDocument(native.transcribeFile(wavPath, lang, tr));
}

function transcribeFile(wavPath, language = null, translate = false) {
    return unwrap(transcribeFileDocument(wavPath, language, translate));
}

function transcribePcm(samples, language = null, translate = false) {
    const f32 = checkSamples(samples);
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    return unwrap(takeDocument(native.transcribePcm(f32, f32.length, lang, tr)));
}

module.exports = {
    load, unload, version, transcribeFile, transcribeFileDocument, transcribePcm, libraryPath, defaultModel,
};
