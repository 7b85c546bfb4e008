// The list of the demuxers whose files are decoded and the words for the ones refused,
// shared with the C hosts as one text file, read once when ffmpeg is first needed.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { bundledDir } = require('./native');

// hostlib/media-formats.txt: the demuxers whose files are decoded, and the words for the
// others. The package carries it in lib/; a source checkout has it in hostlib/.
let mediaFormats = null;

function readMediaFormats() {
    const candidates = [path.join(bundledDir, 'media-formats.txt'),
        path.join(__dirname, '..', '..', 'hostlib', 'media-formats.txt')];
    const found = candidates.find((file) => fs.existsSync(file));
    if (!found)
        throw new Error(`this copy of the package has no media-formats.txt (looked for ${candidates.join(' and ')})`);
    const formats = { read: [], refused: [], say: {} };
    for (const line of fs.readFileSync(found, 'utf8').split('\n')) {
        const [word, ...rest] = line.split(' ');
        if (word === 'read')
            formats.read.push(rest[0]);
        else if (word === 'refuse')
            formats.refused.push({ name: rest[0], kind: rest.slice(1).join(' ') });
        else if (word === 'say')
            formats.say[rest[0]] = rest.slice(1).join(' ');
    }
    return formats;
}

function formats() {
    mediaFormats ??= readMediaFormats();
    return mediaFormats;
}

// The message for a demuxer that is not read, its names as FFmpeg gives them ("mov,mp4,...").
function formatRefusal(names) {
    const given = names.split(',');
    const refused = formats().refused.find(({ name }) => given.includes(name));
    return refused ? formats().say.refused.replace('%s', refused.kind) : formats().say.other.replace('%s', names);
}

module.exports = { formats, formatRefusal };
