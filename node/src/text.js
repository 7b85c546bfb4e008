// Texts and paths as bytes: a path may be a Buffer, so that a file whose name is not
// UTF-8 can be named at all; and a text from the library or the system that is not UTF-8
// (a message quoting such a path) is shown with each byte outside well-formed UTF-8 as
// \xNN, as the Python package and every other host show it.
'use strict';

// The length of the well-formed UTF-8 sequence at bytes[i], or 0.
function sequenceLength(bytes, i) {
    const at = (k) => (k < bytes.length ? bytes[k] : -1);
    const cont = (k, lo = 0x80, hi = 0xbf) => at(k) >= lo && at(k) <= hi;
    const c = bytes[i];
    if (c < 0x80)
        return 1;
    if (c >= 0xc2 && c <= 0xdf)
        return cont(i + 1) ? 2 : 0;
    if (c === 0xe0)
        return cont(i + 1, 0xa0) && cont(i + 2) ? 3 : 0;
    if (c === 0xed)
        return cont(i + 1, 0x80, 0x9f) && cont(i + 2) ? 3 : 0;
    if (c >= 0xe1 && c <= 0xef)
        return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c === 0xf0)
        return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xf1 && c <= 0xf3)
        return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c === 0xf4)
        return cont(i + 1, 0x80, 0x8f) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

function isUtf8(bytes) {
    for (let i = 0; i < bytes.length;) {
        const n = sequenceLength(bytes, i);
        if (!n)
            return false;
        i += n;
    }
    return true;
}

// A string as it is; bytes decoded, each byte outside well-formed UTF-8 as \xNN.
function shown(value) {
    if (typeof value === 'string')
        return value;
    let out = '';
    let start = 0;
    for (let i = 0; i < value.length;) {
        const n = sequenceLength(value, i);
        if (n) {
            i += n;
            continue;
        }
        out += Buffer.from(value.subarray(start, i)).toString('utf8') + `\\x${value[i].toString(16).padStart(2, '0')}`;
        start = ++i;
    }
    return out + Buffer.from(value.subarray(start)).toString('utf8');
}

// A path as the library takes it: a string as it is, bytes with the NUL that koffi does
// not add.
function cPath(file) {
    return typeof file === 'string' ? file : Buffer.concat([file, Buffer.from([0])]);
}

module.exports = { isUtf8, shown, cPath };
