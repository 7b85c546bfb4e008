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
// the end of what it writes to standard error, where its own message is
const STDERR_KEPT = 4096;
const MESSAGE_PREFIX = `${COMMAND}: `;

// in the tool's words: the C library's strerror
function problemOf(err) {
    return typeof err.errno === 'number' ? native.strerror(-err.errno) : err.message;
}

function isRegularFile(file) {
    return fs.statSync(file, { throwIfNoEntry: false })?.isFile() ?? false;
}

// A name has no '/', does not end in .bin, and is no file: a model file in the current
// folder keeps being read as it always was. A path given as bytes is a path.
function isModelName(model) {
    return typeof model === 'string' && model !== '' && !model.includes('/') && !model.endsWith('.bin') && !isRegularFile(model);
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

// Its own message, the last line it wrote to standard error less its name, as the Python
// package words the same failure; '' when it wrote none.
function commandMessage(stderr) {
    const lines = stderr.toString('utf8').split('\n').filter((line) => line.trim() !== '');
    // after the last redraw of a progress bar on that line
    const last = lines.length ? lines[lines.length - 1].split('\r').pop().trim() : '';
    return last.startsWith(MESSAGE_PREFIX) ? last.slice(MESSAGE_PREFIX.length) : '';
}

// The end of a stream kept as it passes, bounded.
function keepTail(kept, chunk) {
    const all = Buffer.concat([kept, chunk]);
    return all.length > STDERR_KEPT ? all.subarray(all.length - STDERR_KEPT) : all;
}

// The path it printed: one line, absolute, a regular file; or its own message when it
// failed, else how it ended.
function takePath(name, { error, status, signal, stdout, stderr }) {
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
    if (status !== 0) {
        const message = commandMessage(stderr);
        return message ? new Error(message) : fail(`${COMMAND} failed (exit status ${status})`);
    }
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

// The blocking form: what the command wrote to stderr (the hub client's progress, its
// message) is passed on to this process's once it has ended.
function namedModelPathSync(name, download) {
    const run = spawnSync(COMMAND, commandArgs(name, download), {
        stdio: ['ignore', 'pipe', 'pipe'], maxBuffer: 1 << 24, shell: false,
    });
    const stderr = run.stderr ?? Buffer.alloc(0);
    if (stderr.length)
        process.stderr.write(stderr);
    return answer(name, { ...run, stdout: run.stdout ?? Buffer.alloc(0),
                          stderr: stderr.subarray(Math.max(0, stderr.length - STDERR_KEPT)) });
}

// The event loop runs on during a download; an abort ends the command, and the call
// fails with the signal's reason, as a call taken back from the queue does.
function namedModelPath(name, download, signal) {
    return new Promise((resolve, reject) => {
        if (signal?.aborted)
            return reject(signal.reason);
        const child = spawn(COMMAND, commandArgs(name, download), {
            stdio: ['ignore', 'pipe', 'pipe'], shell: false, signal,
        });
        // passed on as it comes, so that a download's progress shows
        let stderr = Buffer.alloc(0);
        child.stderr.on('data', (chunk) => {
            process.stderr.write(chunk);
            stderr = keepTail(stderr, chunk);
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
                child.stderr.destroy();
                return reject(signal.reason);
            }
            try {
                resolve(answer(name, { ...outcome, stdout: Buffer.concat(chunks), stderr }));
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
