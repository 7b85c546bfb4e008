// The arguments of the exports, checked before anything reaches koffi or the queue:
// strings, options, the audio limit and samples. A check throws the TypeError or
// RangeError the caller sees; what passes is in the form the library takes.
'use strict';

const { types } = require('node:util');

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

// A path: a string, or its bytes (a Buffer or Uint8Array, copied) for a name that is
// not UTF-8.
function checkPath(value, name) {
    if (typeof value === 'string')
        return checkText(value, name);
    if (!(value instanceof Uint8Array))
        throw new TypeError(`${name} must be a string or a Buffer, not ${describe(value)}`);
    if (value.includes(0))
        throw new TypeError(`${name} must not contain a NUL byte`);
    return Buffer.from(value);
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

// Whether a model name may be pulled when it is missing: options.download, true unless said.
function checkDownload(options) {
    const download = options?.download;
    if (download === undefined)
        return true;
    if (typeof download !== 'boolean')
        throw new TypeError(`options.download must be a boolean, not ${describe(download)}`);
    return download;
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

module.exports = {
    checkText, checkPath, checkLanguage, checkTranslate, checkOptions, checkMaxSeconds, checkSamples, checkDownload,
    DEFAULT_MAX_AUDIO_SECONDS, MAX_SAMPLES,
};
