'use strict';

const path = require('node:path');
const koffi = require('koffi');

const libraryPath = process.env.QUILLON_LIBRARY ||
    path.resolve(__dirname, '../build/libquillon.so');

let lib;
try {
    lib = koffi.load(libraryPath);
} catch (err) {
    // koffi's own message does not say which variable picks the file.
    throw new Error(`cannot load ${libraryPath} (set QUILLON_LIBRARY to the library's path): ${err.message}`, { cause: err });
}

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

function load(modelPath) {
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
    return takeDocument(native.transcribeFile(wavPath, language ?? null, translate ? 1 : 0));
}

// language: null/undefined/'auto' detects it; translate: truthy translates into English.
function transcribeFile(wavPath, language = null, translate = false) {
    return unwrap(transcribeFileDocument(wavPath, language, translate));
}

// samples: a Float32Array of mono 16 kHz audio.
function transcribePcm(samples, language = null, translate = false) {
    if (!(samples instanceof Float32Array))
        throw new TypeError('samples must be a Float32Array');
    return unwrap(takeDocument(native.transcribePcm(samples, samples.length, language ?? null, translate ? 1 : 0)));
}

module.exports = {
    load, unload, version, transcribeFile, transcribeFileDocument, transcribePcm, libraryPath,
};
