'use strict';

// The package's public API; the work is in src/, one concern a file.
const { native, libraryPath, defaultModel, takeDocument, unwrap } = require('./src/native');
const {
    checkPath, checkLanguage, checkTranslate, checkOptions, checkMaxSeconds, checkSamples, checkDownload,
    DEFAULT_MAX_AUDIO_SECONDS,
} = require('./src/checks');
const { cPath } = require('./src/text');
const { isModelName, namedModelPath, namedModelPathSync } = require('./src/model-name');
const { enqueue } = require('./src/queue');
const { callSync, callAsync } = require('./src/flights');
require('./src/exit');
const { fileDocument, fileDocumentSync, asDocument } = require('./src/files');

// modelPath is a model file's path or a model name (tiny, base.en, ...), which
// quillon-models finds, pulling it unless options.download is false; a path may be a
// Buffer, for a name that is not UTF-8.
function loadSync(modelPath, options) {
    checkPath(modelPath, 'modelPath');
    checkOptions(options);
    const download = checkDownload(options);
    const file = isModelName(modelPath) ? namedModelPathSync(modelPath, download) : modelPath;
    if (callSync(native.load, cPath(file)) !== 0)
        throw new Error(native.lastError());
}

async function load(modelPath, options) {
    checkPath(modelPath, 'modelPath');
    const signal = checkOptions(options);
    const download = checkDownload(options);
    // found before the call is queued: a download holds up no transcription of the model
    // loaded now
    const file = isModelName(modelPath) ? await namedModelPath(modelPath, download, signal) : modelPath;
    return enqueue(signal, async () => {
        if (await callAsync(native.load, cPath(file)) !== 0)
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

// The document forms return the library's document as it is, result or error, for hosts
// that want to examine or forward error documents rather than catch them; a file's own
// failures come as error documents too, their error the reason alone.
function transcribeFileDocumentSync(wavPath, language = null, translate = false, options = undefined) {
    checkPath(wavPath, 'wavPath');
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
    checkPath(wavPath, 'wavPath');
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    const signal = checkOptions(options);
    const maxSeconds = checkMaxSeconds(options);
    return enqueue(signal, () => fileDocument(wavPath, lang, tr, maxSeconds).catch(asDocument));
}

function transcribeFileSync(wavPath, language = null, translate = false, options = undefined) {
    checkPath(wavPath, 'wavPath');
    const lang = checkLanguage(language);
    const tr = checkTranslate(translate);
    checkOptions(options);
    return unwrap(fileDocumentSync(wavPath, lang, tr, checkMaxSeconds(options)));
}

async function transcribeFile(wavPath, language = null, translate = false, options = undefined) {
    checkPath(wavPath, 'wavPath');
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
