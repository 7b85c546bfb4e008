'use strict';
// quillon-server through OpenAI's own Node client, pinned in package.json: every response
// format of both audio endpoints on WAV and MP3 uploads and on silence, each answer held
// against the tool's output for the same file; the model list; a server that holds a
// key, with the right key and a wrong one, also on an upload of megabytes, which the client
// is still sending when the server has decided; what the client sends that the server
// cannot honour, refused by name; and uploads of a few bytes, which the client streams in
// pieces.
//
// Environment: QUILLON_SERVER, QUILLON_TOOL (the binaries), QUILLON_DIGITS_MODEL, QUILLON_SAMPLES.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawn, execFileSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const OpenAI = require('openai');

const SERVER = process.env.QUILLON_SERVER;
const TOOL = process.env.QUILLON_TOOL;
const MODEL = process.env.QUILLON_DIGITS_MODEL;
const SAMPLES = process.env.QUILLON_SAMPLES;
const KEY = 'sk-quillon-node-5c02';
const FORMATS = ['json', 'text', 'srt', 'vtt', 'verbose_json'];
const TOOL_EXTENSIONS = { json: 'json', text: 'txt', srt: 'srt', vtt: 'vtt' };

const servers = new Set();
// a server must not outlive the test, whichever way it ends
process.on('exit', () => { for (const s of servers) s.kill('SIGKILL'); });

function startServer(...args) {
    const proc = spawn(SERVER, ['-m', MODEL, '--port', '0', '-t', '2', ...args],
                       { stdio: ['ignore', 'ignore', 'pipe'] });
    servers.add(proc);
    proc.on('exit', () => servers.delete(proc));
    const lines = [];
    return new Promise((resolve, reject) => {
        const timer = setTimeout(() => fail('did not say it listens within 60 s'), 60000);
        function fail(why) {
            clearTimeout(timer);
            proc.kill('SIGKILL');
            reject(new Error(`quillon-server ${why}:\n${lines.join('\n')}`));
        }
        let partial = '';
        proc.stderr.setEncoding('utf8');
        proc.stderr.on('data', (chunk) => {
            const parts = (partial + chunk).split('\n');
            partial = parts.pop();
            for (const line of parts) {
                lines.push(line);
                const m = /^quillon-server: listening on http:\/\/(\S+):(\d+)$/.exec(line);
                if (m) {
                    clearTimeout(timer);
                    resolve({ proc, lines, baseURL: `http://127.0.0.1:${m[2]}/v1` });
                }
            }
        });
        proc.on('exit', (code, sig) => fail(`exited (${code ?? sig})`));
    });
}

async function stopServer(server) {
    if (server.proc.exitCode !== null) return server.proc.exitCode;
    const exited = new Promise((resolve) => server.proc.once('exit', (code) => resolve(code)));
    server.proc.kill('SIGTERM');
    const timer = setTimeout(() => server.proc.kill('SIGKILL'), 30000);
    const code = await exited;
    clearTimeout(timer);
    return code;
}

// {file: {format: text}} from one run of the tool over all the files
function toolOutputs(files, ...options) {
    const out = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-tool-'));
    try {
        execFileSync(TOOL, ['-q', '-t', '2', '-m', MODEL, '-f', 'json,text,srt,vtt', '-o', out, ...options, ...files],
                     { stdio: ['ignore', 'ignore', 'inherit'], timeout: 300000 });
        const result = {};
        for (const file of files) {
            const name = path.basename(file).replace(/\.[^.]*$/, '');
            result[file] = {};
            for (const [fmt, ext] of Object.entries(TOOL_EXTENSIONS))
                result[file][fmt] = fs.readFileSync(path.join(out, `${name}.${ext}`), 'utf8');
        }
        return result;
    } finally {
        fs.rmSync(out, { recursive: true, force: true });
    }
}

function seconds(file) {
    return Number(execFileSync('ffprobe', ['-v', 'error', '-show_entries', 'format=duration', '-of', 'csv=p=0', file],
                               { encoding: 'utf8' }));
}

function client(baseURL, apiKey = 'no-key-needed') {
    return new OpenAI({ apiKey, baseURL, maxRetries: 0, timeout: 60000 });
}

// What the interface promises for a response format, from the tool's outputs for the file.
function checkAnswer(answer, fmt, ref, task, audioSeconds, tolerance) {
    const text = ref.text.replace(/\n$/, '');
    if (fmt === 'text' || fmt === 'srt' || fmt === 'vtt') {
        assert.equal(answer, ref[fmt]);
        return;
    }
    if (fmt === 'json') {
        assert.deepEqual({ ...answer }, { text });
        return;
    }
    const doc = JSON.parse(ref.json);
    assert.equal(answer.task, task);
    assert.equal(answer.language, doc.language);
    assert.equal(answer.text, text);
    assert.equal(typeof answer.duration, 'number');
    assert.ok(Math.abs(answer.duration - audioSeconds) <= tolerance,
              `duration ${answer.duration}, the audio lasts ${audioSeconds} s`);
    assert.deepEqual(answer.segments.map((s) => [s.id, s.text]), doc.segments.map((s, i) => [i, s.text]));
    answer.segments.forEach((s, i) => {
        const t = doc.segments[i];
        assert.ok(Math.abs(s.start - t.t0_ms / 100) < 1e-6 && Math.abs(s.end - t.t1_ms / 100) < 1e-6,
                  `segment ${i}: ${s.start}-${s.end}, the tool's ${t.t0_ms}-${t.t1_ms} (10 ms units)`);
    });
}

const tmp = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-openai-'));
const wavs = ['en-371.wav', 'de-4096.wav', 'zh-761.wav'].map((n) => path.join(SAMPLES, n));
const mp3 = path.join(tmp, 'de-4096-lame.mp3');
// no speech: empty texts, no segments, an SRT of no bytes
const silence = path.join(tmp, 'silence.wav');
// 20 MB, under the server's default limit: far more than a socket's buffers take
const large = path.join(tmp, 'de-long-30x.wav');
const files = [...wavs, mp3, silence];
const sourceOf = (file) => (file === mp3 ? wavs[1] : file);
let open, keyed, refs, audioSeconds;

before(async () => {
    execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-i', wavs[1], '-c:a', 'libmp3lame', '-b:a', '64k', mp3]);
    execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-f', 'lavfi', '-i', 'anullsrc=r=16000:cl=mono', '-t', '2',
                            '-c:a', 'pcm_s16le', silence]);
    execFileSync('ffmpeg', ['-nostdin', '-loglevel', 'error', '-stream_loop', '29', '-i', path.join(SAMPLES, 'de-long.wav'),
                            '-c:a', 'pcm_s16le', large]);
    refs = { transcribe: toolOutputs(files), translate: toolOutputs(files, '--translate'),
             german: toolOutputs([wavs[1]], '-l', 'de') };
    audioSeconds = Object.fromEntries([...wavs, silence].map((w) => [w, seconds(w)]));
    assert.equal(JSON.parse(refs.transcribe[silence].json).segments.length, 0, 'the tool hears nothing in silence');
    [open, keyed] = await Promise.all([startServer(), startServer('--api-key', KEY)]);
});

after(async () => {
    const codes = await Promise.all([open, keyed].filter(Boolean).map(stopServer));
    fs.rmSync(tmp, { recursive: true, force: true });
    assert.deepEqual(codes, codes.map(() => 0), 'exit status after SIGTERM');
});

for (const task of ['transcribe', 'translate']) {
    test(`${task}: every response format, as the tool prints it`, async (t) => {
        const api = client(open.baseURL).audio[task === 'transcribe' ? 'transcriptions' : 'translations'];
        for (const file of files) {
            for (const fmt of FORMATS) {
                await t.test(`${path.basename(file)} ${fmt}`, async () => {
                    const answer = await api.create({ file: fs.createReadStream(file), model: 'whisper-1',
                                                      response_format: fmt });
                    checkAnswer(answer, fmt, refs[task][file], task, audioSeconds[sourceOf(file)],
                                file === mp3 ? 0.15 : 0.01);
                });
            }
        }
    });
}

test('language is the hint, prompt and temperature are accepted', async () => {
    const answer = await client(open.baseURL).audio.transcriptions.create({
        file: fs.createReadStream(wavs[1]), model: 'whisper-1', response_format: 'verbose_json',
        language: 'de', prompt: 'Ziffern', temperature: 0.3 });
    checkAnswer(answer, 'verbose_json', refs.german[wavs[1]], 'transcribe', audioSeconds[wavs[1]], 0.01);
});

test('segment timestamps are served; streaming and word timestamps are refused by name', async () => {
    const api = client(open.baseURL).audio.transcriptions;
    const answer = await api.create({ file: fs.createReadStream(wavs[1]), model: 'whisper-1',
                                      response_format: 'verbose_json', timestamp_granularities: ['segment'] });
    checkAnswer(answer, 'verbose_json', refs.transcribe[wavs[1]], 'transcribe', audioSeconds[wavs[1]], 0.01);
    const refusedFor = (param) => (err) => err instanceof OpenAI.BadRequestError && err.status === 400 &&
                                           err.param === param && err.code === 'unsupported_value';
    await assert.rejects(api.create({ file: fs.createReadStream(wavs[1]), model: 'whisper-1', stream: true }),
                         refusedFor('stream'));
    await assert.rejects(api.create({ file: fs.createReadStream(wavs[1]), model: 'whisper-1',
                                      response_format: 'verbose_json', timestamp_granularities: ['word', 'segment'] }),
                         refusedFor('timestamp_granularities'));
});

test('an upload of a few bytes is one file that is not audio', async () => {
    const api = client(open.baseURL).audio.transcriptions;
    for (const size of [1, 4, 5, 7, 8, 12]) {
        const file = path.join(tmp, `tiny-${size}.wav`);
        fs.writeFileSync(file, Buffer.alloc(size, 0x52));
        for (const body of [fs.createReadStream(file), await OpenAI.toFile(fs.readFileSync(file), `tiny-${size}.wav`)]) {
            await assert.rejects(api.create({ file: body, model: 'whisper-1' }),
                                 (err) => err instanceof OpenAI.APIError && err.status === 415 &&
                                          err.code === 'unsupported_file',
                                 `${size} bytes`);
        }
    }
});

test('models.list names the loaded model', async () => {
    const page = await client(open.baseURL).models.list();
    assert.equal(page.data.length, 1);
    const [m] = page.data;
    assert.deepEqual([m.id, m.object, m.owned_by], ['ggml-quillon-digits', 'model', 'quillon']);
    assert.ok(Number.isInteger(m.created) && m.created > 0, `created ${m.created}`);
});

const refused = (err) => err instanceof OpenAI.AuthenticationError && err.status === 401 &&
                         err.code === 'invalid_api_key';

test('with --api-key: the right key is served, a wrong one is refused', async () => {
    const right = client(keyed.baseURL, KEY);
    const answer = await right.audio.transcriptions.create({ file: fs.createReadStream(wavs[0]), model: 'whisper-1',
                                                             response_format: 'text' });
    assert.equal(answer, refs.transcribe[wavs[0]].text);
    assert.equal((await right.models.list()).data.length, 1);

    const wrong = client(keyed.baseURL, 'sk-not-the-key');
    await assert.rejects(wrong.audio.translations.create({ file: fs.createReadStream(wavs[1]), model: 'whisper-1' }),
                         refused);
    await assert.rejects(wrong.models.list(), refused);
});

test('a wrong key on a large upload: the client reads the 401, and does not send the upload again', async () => {
    const refusals = () => keyed.lines.filter((l) => / POST \/v1\/audio\/transcriptions 401 /.test(l)).length;
    const before = refusals();
    // with the client's own retries: a connection that breaks is sent again, a 401 is not
    const wrong = new OpenAI({ apiKey: 'wrong', baseURL: keyed.baseURL, timeout: 60000 });
    await assert.rejects(wrong.audio.transcriptions.create({ file: fs.createReadStream(large), model: 'whisper-1' }),
                         refused);
    for (let i = 0; i < 40 && refusals() === before; i++) await new Promise((r) => setTimeout(r, 50));
    assert.equal(refusals() - before, 1, 'access-log lines of 401 for the one request');
});
