// A model given by name (tiny, base.en, small-q5_1) rather than by path: which arguments
// are names, and the file a name stands for, as the quillon-models command of the Python
// package (pip install 'quillon[models]') pulls, checks and prints it. The same rule and
// the same words as the quillon tool's; the command is looked for on PATH only, because
// this package carries no programs of its own to stand beside.
'use strict';

const { spawn, spawnSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { native } = require('./native');

const COMMAND = 'quillon-models';
// a path and its line feed, as the tool bounds what it reads
const MAX_OUTPUT = 4096 + 2;

// in the tool's words: the C library's strerror
function problemOf(err) {
    return typeof err.errno === 'number' ? native.strerror(-err.errno) : err.message;
}

function isRegularFile(file) {
    return fs.statSync(file, { throwIfNoEntry: false })?.isFile() ?? false;
}

// A name has no '/', does not end in .bin, and is no file: a model file in the current
// folder keeps being read as it always was.
function isModelName(model) {
    return model !== '' && !model.includes('/') && !model.endsWith('.bin') && !isRegularFile(model);
}

function commandArgs(name, download) {
    return download ? ['path', name] : ['path', '--no-download', name];
}

// What it printed, on one line whatever it holds and cut short when long, for a message.
function quoted(text) {
    // eslint-disable-next-line no-control-regex
    const line = text.replace(/[\x00-\x1f\x7f]/g, '?');
    return line.length > 200 ? `${line.slice(0, 200)}...` : line;
}

// The path it printed: one line, absolute, a regular file. Its own message, when it
// failed, is on standard error already; this says only how it ended.
function takePath(name, { error, status, signal, stdout }) {
    const fail = (why) => new Error(`model ${name}: ${why}`);
    if (error?.code === 'ENOENT')
        return fail(`names of models are pulled by ${COMMAND}, found nowhere on PATH: ` +
                    "pip install 'quillon[models]', or give the path of a model file");
    if (error?.code === 'ENOBUFS' || stdout.length >= MAX_OUTPUT)
        return fail(`${COMMAND} printed more than a path`);
    if (error)
        return fail(`cannot run ${COMMAND}: ${error.message}`);
    if (signal)
        return fail(`${COMMAND} was ended by ${signal}`);
    if (status !== 0)
        return fail(`${COMMAND} failed (exit status ${status})`);
    const text = stdout.toString('utf8');
    const file = text.endsWith('\n') ? text.slice(0, -1) : text;
    if (file === '')
        return fail(`${COMMAND} printed no path`);
    if (file.includes('\n') || file.includes('\0') || !path.isAbsolute(file))
        return fail(`${COMMAND} printed '${quoted(file)}', not the absolute path of a model file`);
    let stat;
    try {
        stat = fs.statSync(file);
    } catch (err) {
        return fail(`${COMMAND} printed ${quoted(file)}: ${problemOf(err)}`);
    }
    if (!stat.isFile())
        return fail(`${COMMAND} printed ${quoted(file)}, which is not a regular file`);
    return file;
}

function answer(name, outcome) {
    const file = takePath(name, outcome);
    if (file instanceof Error)
        throw file;
    return file;
}

// The blocking form: stderr is the process's own, so the hub client's progress shows.
function namedModelPathSync(name, download) {
    const run = spawnSync(COMMAND, commandArgs(name, download), {
        stdio: ['ignore', 'pipe', 'inherit'], maxBuffer: MAX_OUTPUT, shell: false,
    });
    return answer(name, { ...run, stdout: run.stdout ?? Buffer.alloc(0) });
}

// The event loop runs on during a download; an abort ends the command, and the call
// fails with the signal's reason, as a call taken back from the queue does.
function namedModelPath(name, download, signal) {
    return new Promise((resolve, reject) => {
        if (signal?.aborted)
            return reject(signal.reason);
        const child = spawn(COMMAND, commandArgs(name, download), {
            stdio: ['ignore', 'pipe', 'inherit'], shell: false, signal,
        });
        const chunks = [];
        let length = 0;
        let settled = false;
        const settle = (outcome) => {
            if (settled)
                return;
            settled = true;
            if (outcome.error?.name === 'AbortError') {
                // a child of the command's that still holds the pipe must not keep this
                // process alive
                child.stdout.destroy();
                return reject(signal.reason);
            }
            try {
                resolve(answer(name, { ...outcome, stdout: Buffer.concat(chunks) }));
            } catch (err) {
                reject(err);
            }
        };
        child.stdout.on('data', (chunk) => {
            if (length >= MAX_OUTPUT)
                return;
            chunks.push(chunk);
            length += chunk.length;
            if (length >= MAX_OUTPUT)
                child.kill();
        });
        // a command that never started has no 'close' to wait for
        child.on('error', (error) => {
            if (child.pid === undefined || error.name === 'AbortError')
                settle({ error });
        });
        child.on('close', (status, sig) => settle({ error: null, status, signal: sig }));
    });
}

module.exports = { isModelName, namedModelPath, namedModelPathSync };
