// The files the library's WAV reader refuses, decoded by the ffmpeg program into samples,
// in the asynchronous and the blocking form, with the audio limit held while it decodes
// and ffmpeg's failures in the words of the tool.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { spawn, spawnSync } = require('node:child_process');
const { constants: bufferConstants } = require('node:buffer');
const { FileError, sampleLimit, tooLong } = require('./file-input');
const { formats, formatRefusal } = require('./formats');
const { isUtf8 } = require('./text');

// `file:` and the whitelist keep ffmpeg to local files: a path such as `http://x` is a
// file of that name, and one such as `-i` cannot pass for an option. Only the demuxers
// that read one file are allowed, so a playlist or a list of files is refused rather
// than followed. No shell is involved.
function ffmpegArguments(url) {
    return ['-nostdin', '-hide_banner', '-loglevel', 'error', '-protocol_whitelist', 'file',
        '-format_whitelist', formats().read.join(','),
        '-i', url, '-vn', '-ar', '16000', '-ac', '1', '-f', 'f32le', 'pipe:1'];
}

// The file as ffmpeg is to open it. A name that is not UTF-8 cannot be an argument of a
// program started from Node, so that file is opened here and handed over as the child's
// descriptor 3, which ffmpeg opens again by its /dev/fd name.
function ffmpegInput(file) {
    if (typeof file === 'string' || isUtf8(file))
        return { url: `file:${path.resolve(file.toString())}`, stdio: ['ignore', 'pipe', 'pipe'], fd: null };
    const fd = fs.openSync(file, 'r');
    return { url: 'file:/dev/fd/3', stdio: ['ignore', 'pipe', 'pipe', fd], fd };
}

function closeInput(input) {
    if (input.fd !== null)
        fs.closeSync(input.fd);
}

const STDERR_LIMIT = 4096; // of ffmpeg's complaint kept for the message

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
function ffmpegFailure(file, url, status, signal, stderr) {
    const said = stderr.trim();
    const refused = NOT_ON_WHITELIST.exec(said);
    if (refused)
        return new FileError(file, formatRefusal(refused[1]));
    if (said.endsWith('Output file #0 does not contain any stream'))
        return new FileError(file, 'no audio stream');
    const last = said.slice(said.lastIndexOf('\n') + 1);
    if (last.startsWith(`${url}: `))
        return new FileError(file, last.slice(url.length + 2));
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
        let child, input;
        try {
            input = ffmpegInput(file);
            child = spawn('ffmpeg', ffmpegArguments(input.url), { stdio: input.stdio });
        } catch (err) {
            settle(reject, spawnFailure(file, refusal, err));
            return;
        } finally {
            if (input)
                closeInput(input);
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
                settle(reject, ffmpegFailure(file, input.url, status, signal, stderr.toString()));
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
    const input = ffmpegInput(file);
    let run;
    try {
        run = spawnSync('ffmpeg', ffmpegArguments(input.url), {
            stdio: input.stdio, maxBuffer: Math.min(Math.max(most, 1 << 20), bufferConstants.MAX_LENGTH),
        });
    } finally {
        closeInput(input);
    }
    if (run.error?.code === 'ENOBUFS' && most < bufferConstants.MAX_LENGTH)
        throw new FileError(file, tooLong(maxSeconds));
    if (run.error?.code === 'ENOBUFS')
        throw new FileError(file, `ffmpeg's output is over ${bufferConstants.MAX_LENGTH} bytes, more than the ` +
                            'blocking form collects (the asynchronous transcribeFile has no such limit)');
    if (run.error)
        throw spawnFailure(file, refusal, run.error);
    if (run.status !== 0)
        throw ffmpegFailure(file, input.url, run.status, run.signal,
                            run.stderr.subarray(0, STDERR_LIMIT).toString('utf8'));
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

module.exports = { decodeWithFfmpeg, decodeWithFfmpegSync };
