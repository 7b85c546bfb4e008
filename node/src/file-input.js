// What the package decides about a file before and after the library sees it: whether it
// can be read at all, whether the library's refusal sends it to ffmpeg, and the limit on
// the audio it may hold, with the FileError and the words that report each.
'use strict';

const fs = require('node:fs');
const { native, isError } = require('./native');
const { MAX_SAMPLES } = require('./checks');
const { shown } = require('./text');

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
        super(`${shown(file)}: ${reason}`);
        this.file = shown(file);
        this.reason = reason;
    }
}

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

module.exports = { FileError, isLayoutRefusal, inputProblem, sampleLimit, formatG, tooLong, mayBeLonger };
