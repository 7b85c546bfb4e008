// A file's transcription: the library's WAV reader first, ffmpeg for what it refuses or
// for what may hold more than the limit, one sequence of steps run by a blocking and an
// asynchronous driver.
'use strict';

const { native, takeDocument } = require('./native');
const { callSync, callAsync } = require('./flights');
const { FileError, isLayoutRefusal, inputProblem, formatG, mayBeLonger } = require('./file-input');
const { decodeWithFfmpeg, decodeWithFfmpegSync } = require('./ffmpeg');
const { cPath } = require('./text');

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
            step = steps.next(takeDocument(callSync(native.transcribeFile, cPath(file), lang, tr)));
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
            step = steps.next(takeDocument(await callAsync(native.transcribeFile, cPath(file), lang, tr)));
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

module.exports = { fileDocument, fileDocumentSync, asDocument };
