#!/usr/bin/env node
'use strict';

const quillon = require('.');

const [model, file, language] = process.argv.slice(2);
if (!model || !file) {
    console.error('usage: node transcribe.js MODEL FILE [LANGUAGE]   (FILE: a WAV, or any audio or video file ffmpeg reads)');
    process.exit(2);
}

(async () => {
    try {
        await quillon.load(model);
        const result = await quillon.transcribeFile(file, language ?? null, false);
        console.log(JSON.stringify(result, null, 2));
    } catch (err) {
        console.error(`quillon: ${err.message}`);
        process.exitCode = 1;
    } finally {
        await quillon.unload();
    }
})();
