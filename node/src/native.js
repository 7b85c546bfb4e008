// The library itself: which file is loaded and from where, the default model beside it,
// the koffi declarations of its C functions, and the documents they hand back. Everything
// else reaches the library through what this file exports.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const koffi = require('koffi');
const { shown } = require('./text');

const SONAME = 'libquillon.so.1';
const MODEL_NAME = 'ggml-quillon-digits.bin';
// Filled by `npm pack` (scripts/bundle.sh); absent in a source checkout.
const bundledDir = path.join(__dirname, '..', 'lib');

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
    // as bytes: a message may quote a path that is not UTF-8 (see lastError below)
    lastErrorBytes: lib.func('const void *quillon_last_error(void)'),
    version: lib.func('const char *quillon_version(void)'),
    // The transcription texts are declared as void * rather than char *: koffi would
    // otherwise copy them into JS strings and drop the pointer, leaking every one.
    freeString: lib.func('void quillon_free_string(void *s)'),
    transcribePcm: lib.func('void *quillon_transcribe_pcm(const float *pcm, int n_samples, const char *language, int translate)'),
    transcribeFile: lib.func('void *quillon_transcribe_file(const char *wav_path, const char *language, int translate)'),
    // dlsym searches the library's dependencies too, so this is the C library's _exit
    // whatever that library's file is called (see leaveAtOnce in exit.js).
    exitAtOnce: lib.func('void _exit(int status)'),
    // the C library's words for an errno, which the quillon tool prints
    strerror: lib.func('const char *strerror(int errnum)'),
    strlen: lib.func('size_t strlen(const void *s)'),
};

// The library's message, its bytes outside UTF-8 shown as \xNN.
native.lastError = () => {
    const ptr = native.lastErrorBytes();
    return shown(Buffer.from(koffi.decode(ptr, koffi.array('uint8', Number(native.strlen(ptr))))));
};

// Documents handed out by the library and handed back to quillon_free_string, for the
// tests: the two must stay equal.
const documents = { received: 0, freed: 0 };

// The message is read right after the failing call because the library keeps one
// process-wide text that the next failure overwrites.
function takeDocument(ptr) {
    if (ptr === null || ptr === 0n)
        throw new Error(native.lastError());
    documents.received++;
    let doc;
    try {
        doc = JSON.parse(koffi.decode.string(ptr));
    } finally {
        native.freeString(ptr);
        documents.freed++;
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

module.exports = { native, bundledDir, libraryPath, defaultModel, takeDocument, isError, unwrap, documents };
