// Files the library's WAV reader refuses, on the digits model: decoded by ffmpeg, their
// refusals, the audio limit, and the words when ffmpeg is missing or fails.
'use strict';

const { test, describe, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { spawnSync } = require('node:child_process');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const {
    quillon, model, digitsModel, sample, libraryDocument, assertValid, runNode,
} = require('./helpers');

before(() => quillon.loadSync(model));
after(() => quillon.unloadSync());

describe('with the digits model', () => {
    const en371 = sample('en-371.wav');
    before(() => quillon.load(digitsModel));

    describe('media files', () => {
        let dir;
        const make = (name, ...args) => {
            const file = path.join(dir, name);
            const run = spawnSync('ffmpeg', ['-nostdin', '-v', 'error', '-y', '-i', en371, ...args, file], { encoding: 'utf8' });
            assert.equal(run.status, 0, run.stderr);
            return file;
        };
        // the file moved to a name ending in the byte 0xE9, given as that name's bytes
        const notUtf8 = (file) => {
            const name = Buffer.concat([Buffer.from(file), Buffer.from([0xe9])]);
            fs.renameSync(file, name);
            return name;
        };
        before(() => {
            dir = fs.mkdtempSync(path.join(os.tmpdir(), 'quillon-node-media-'));
        });
        after(() => fs.rmSync(dir, { recursive: true, force: true }));

        test('files the library does not read are decoded by ffmpeg', async () => {
            const wav = quillon.transcribeFileSync(en371);
            const media = [
                // an RF64 header over the same samples: the same document as the WAV
                ['RF64 WAV', make('rf64.wav', '-rf64', 'always', '-c:a', 'pcm_s16le'), wav],
                ['MP3', make('a.mp3', '-c:a', 'libmp3lame', '-b:a', '64k')],
                ['44.1 kHz stereo WAV', make('stereo.wav', '-ar', '44100', '-ac', '2')],
                ['Ogg Vorbis', make('a.ogg', '-c:a', 'libvorbis')],
                ['MP4 with video', make('video.mp4', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-shortest',
                    '-map', '1:v', '-map', '0:a', '-c:v', 'mpeg4', '-c:a', 'aac')],
                // a name that is not UTF-8 cannot be an argument of ffmpeg's: it is handed the file
                ['MP3 whose name is not UTF-8', notUtf8(make('b.mp3', '-c:a', 'libmp3lame', '-b:a', '64k'))],
            ];
            for (const [what, file, same] of media) {
                const doc = await quillon.transcribeFile(file, 'en');
                assert.equal(doc.text_full, ' three seven one', what);
                assertValid(doc);
                assert.deepEqual(quillon.transcribeFileSync(file, 'en'), doc, `${what}, blocking`);
                assert.deepEqual(await quillon.transcribeFileDocument(file, 'en'), doc, `${what}, document`);
                if (same)
                    assert.deepEqual(doc, same, what);
            }
        });

        // Each of the library's WAV layout refusals sends the file to ffmpeg: the package's
        // answer is never that refusal. The library's own answer is asked for directly, so
        // that each row is known to meet the refusal it stands for.
        test('every WAV layout the library refuses goes to ffmpeg', async () => {
            const koffi = require('koffi');
            const lib = koffi.load(process.env.QUILLON_LIBRARY);
            const rawFile = lib.func('void *quillon_transcribe_file(const char *wav_path, const char *language, int translate)');
            const free = lib.func('void quillon_free_string(void *s)');
            const libraryAnswer = (file) => {
                const ptr = rawFile(typeof file === 'string' ? file : Buffer.concat([file, Buffer.from([0])]), 'en', 0);
                try {
                    return JSON.parse(koffi.decode.string(ptr));
                } finally {
                    free(ptr);
                }
            };
            // a 16 kHz mono 16-bit header whose chunks are given
            const wavOf = (name, chunks) => {
                const body = Buffer.concat([Buffer.from('WAVE'), ...chunks]);
                const file = path.join(dir, name);
                fs.writeFileSync(file, Buffer.concat([Buffer.from('RIFF'), Buffer.from(new Uint32Array([body.length]).buffer), body]));
                return file;
            };
            const fmt = Buffer.from('666d74201000000001000100803e0000007d000002001000', 'hex');
            const whole = fs.readFileSync(en371);
            const cut = path.join(dir, 'cut.wav');
            fs.writeFileSync(cut, whole.subarray(0, whole.length - 2000));
            const speech = ' three seven one';
            const layouts = [
                ['not a RIFF/WAVE file', make('refused.mp3', '-c:a', 'libmp3lame', '-b:a', '64k'), speech],
                ['no data chunk in wav', wavOf('nodata.wav', [fmt, Buffer.from('LIST\x04\x00\x00\x00INFO', 'latin1')]),
                    /^Invalid data found when processing input$/],
                // ffmpeg's words, though it was handed the file rather than its name
                ['no data chunk in wav', notUtf8(wavOf('nodata2.wav', [fmt, Buffer.from('LIST\x04\x00\x00\x00INFO', 'latin1')])),
                    /^Invalid data found when processing input$/],
                ['truncated wav data chunk', cut, speech],
                ['expected mono wav, got ', make('two.wav', '-ac', '2'), speech],
                ['expected 16000 Hz wav, got ', make('rate.wav', '-ar', '22050'), speech],
                ['unsupported wav format (fmt=', make('u8.wav', '-c:a', 'pcm_u8'), speech],
                ['empty wav data', wavOf('empty.wav', [fmt, Buffer.from('data\x00\x00\x00\x00', 'latin1')]),
                    /^the audio stream holds no samples$/],
            ];
            for (const [refusal, file, expected] of layouts) {
                assert.ok(libraryAnswer(file).error?.startsWith(refusal), `${refusal}: ${JSON.stringify(libraryAnswer(file))}`);
                const doc = await quillon.transcribeFileDocument(file, 'en');
                if (typeof expected === 'string')
                    assert.equal(doc.text_full, expected, refusal);
                else
                    assert.match(doc.error, expected, refusal);
            }
        });

        // The tool decodes through FFmpeg's libraries, the package through the program;
        // their documents must not differ.
        test('an MP4 with video gives the document the quillon tool gives', async (t) => {
            const tool = path.join(path.dirname(process.env.QUILLON_LIBRARY), 'quillon');
            if (!fs.existsSync(tool)) {
                t.skip(`no tool at ${tool}`);
                return;
            }
            const file = make('tool.mp4', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=10', '-shortest',
                '-map', '1:v', '-map', '0:a', '-c:v', 'mpeg4', '-c:a', 'aac');
            const run = spawnSync(tool, ['-q', '-m', digitsModel, file], { encoding: 'utf8' });
            assert.equal(run.status, 0, run.stderr);
            assert.deepEqual(libraryDocument(await quillon.transcribeFile(file)), JSON.parse(run.stdout));
        });

        test('names that look like URLs or options are local files', async () => {
            const mp3 = make('x.mp3', '-c:a', 'libmp3lame', '-b:a', '64k');
            fs.mkdirSync(path.join(dir, 'http:'));
            fs.copyFileSync(mp3, path.join(dir, 'http:', 'x'));
            fs.copyFileSync(mp3, path.join(dir, '-i'));
            const cwd = process.cwd();
            process.chdir(dir);
            try {
                for (const name of ['http://x', '-i', 'http:/x'])
                    assert.equal((await quillon.transcribeFile(name, 'en')).text_full, ' three seven one', name);
            } finally {
                process.chdir(cwd);
            }
        });

        test('a file ffmpeg cannot read fails with what ffmpeg said', async () => {
            const junk = path.join(dir, 'junk.mp3');
            fs.writeFileSync(junk, Buffer.alloc(100000, 'not audio at all '));
            const reason = /^ffmpeg could not decode it \(exit status \d+\): .+/s;
            const message = new RegExp(`^${junk.replace(/[.*+?^${}()|[\]\\]/g, '\\$&')}: ${reason.source.slice(1)}`, 's');
            await assert.rejects(quillon.transcribeFile(junk), { message });
            assert.throws(() => quillon.transcribeFileSync(junk), { message });
            for (const doc of [await quillon.transcribeFileDocument(junk), quillon.transcribeFileDocumentSync(junk)]) {
                assert.match(doc.error, reason);
                assert.ok(doc.error.length < 5000);
            }
        });

        // An upload saved as x.wav that is a playlist or a list of files would otherwise be
        // transcribed as the recording its lines name.
        test('files that name other files are refused, by what they are', async () => {
            const up = path.join(dir, 'up');
            fs.mkdirSync(up, { recursive: true });
            const secret = make('secret.mp3', '-c:a', 'libmp3lame', '-b:a', '64k');
            fs.copyFileSync(secret, path.join(up, 'neighbour.mp3'));
            const refused = ' are refused: a file is decoded from its own bytes only, not from the files it names';
            const cases = [
                ['hls playlist, a name above', '#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n../secret.mp3\n#EXT-X-ENDLIST\n',
                    `hls playlists${refused}`],
                ['hls playlist, an absolute name', `#EXTM3U\n#EXT-X-TARGETDURATION:10\n#EXTINF:10,\n${secret}\n#EXT-X-ENDLIST\n`,
                    `hls playlists${refused}`],
                ['ffconcat list', "ffconcat version 1.0\nfile 'neighbour.mp3'\n", `concat lists${refused}`],
            ];
            const upload = path.join(up, 'upload.wav');
            for (const [what, text, reason] of cases) {
                fs.writeFileSync(upload, text);
                await assert.rejects(quillon.transcribeFile(upload), { message: `${upload}: ${reason}`, file: upload, reason }, what);
                assert.deepEqual(quillon.transcribeFileDocumentSync(upload), { error: reason }, what);
            }
        });

        test('audio past maxAudioSeconds is refused while it is decoded', async () => {
            const mp3 = make('limit.mp3', '-c:a', 'libmp3lame', '-b:a', '64k');
            const en90482 = path.join(path.dirname(en371), 'en-90482.wav'); // 1.97 s
            // a 31 KB WAV whose header says 1 Hz: 8.75 hours at 16 kHz, as fast as ffmpeg reads it
            const oneHz = path.join(dir, 'one-hz.wav');
            const header = Buffer.from('52494646' + '00000000' + '57415645666d7420100000000100010001000000020000000200100064617461' + '18f60000', 'hex');
            fs.writeFileSync(oneHz, Buffer.concat([header, Buffer.alloc(63000)]));
            const cases = [
                ['decoded file', mp3, 1, 'longer than the limit of 1 s of audio'],
                ['library WAV', en90482, 1.8, 'longer than the limit of 1.8 s of audio'],
                ['hours from a small file', oneHz, 2.5, 'longer than the limit of 2.5 s of audio'],
                ['a limit written as C writes it', mp3, 1e-5, 'longer than the limit of 1e-05 s of audio'],
                ['library WAV of exactly the limit', en371, 1.69, null],
                ['no limit', en90482, null, null],
            ];
            for (const [what, file, maxAudioSeconds, reason] of cases) {
                const options = { maxAudioSeconds };
                if (reason === null) {
                    assert.ok((await quillon.transcribeFile(file, 'en', false, options)).text_full, what);
                    continue;
                }
                await assert.rejects(quillon.transcribeFile(file, 'en', false, options), { reason, file }, what);
                assert.throws(() => quillon.transcribeFileSync(file, 'en', false, options), { reason, file }, `${what}, blocking`);
                assert.deepEqual(await quillon.transcribeFileDocument(file, 'en', false, options), { error: reason }, what);
            }
            for (const bad of [0, -5, NaN, Infinity])
                assert.throws(() => quillon.transcribeFileSync(en371, 'en', false, { maxAudioSeconds: bad }), RangeError);
            await assert.rejects(quillon.transcribeFile(en371, 'en', false, { maxAudioSeconds: '60' }), TypeError);
            assert.equal(quillon.DEFAULT_MAX_AUDIO_SECONDS, 3600);
        });

        test('without ffmpeg the error says what to install', () => {
            const mp3 = make('none.mp3', '-c:a', 'libmp3lame', '-b:a', '64k');
            const child = runNode(`
                q.loadSync(${JSON.stringify(digitsModel)});
                const said = [];
                try { q.transcribeFileSync(${JSON.stringify(mp3)}); } catch (err) { said.push(err.message); }
                said.push(q.transcribeFileDocumentSync(${JSON.stringify(mp3)}).error);
                q.transcribeFile(${JSON.stringify(mp3)}).catch((err) => {
                    said.push(err.message);
                    return q.transcribeFile(${JSON.stringify(en371)});
                }).then((doc) => console.log(JSON.stringify([...said, doc.text_full])));`, { env: { PATH: '' } });
            assert.equal(child.status, 0, child.stderr);
            const said = JSON.parse(child.stdout);
            assert.equal(said.pop(), ' three seven one', 'a WAV the library reads needs no ffmpeg');
            assert.equal(said.length, 3);
            for (const message of said)
                assert.match(message, /needs the ffmpeg program to read this file: install ffmpeg \(Debian: apt install ffmpeg\)$/);
        });
    });
});
