#!/usr/bin/env node
'use strict';

const quillon = require('.');

const [model, wav, language] = process.argv.slice(2);
if (!model || !wav) {
    console.error('usage: node transcribe.js MODEL FILE.wav [LANGUAGE]');
    process.exit(2);
}

try {
    quillon.load(model);
    const result = quillon.transcribeFile(wav, language ?? null, false);
    console.log(JSON.stringify(result, null, 2));
} catch (err) {
    console.error(`quillon: ${err.message}`);
    process.exitCode = 1;
} finally {
    quillon.unload();
}
