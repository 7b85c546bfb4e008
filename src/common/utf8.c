/*
 * UTF-8 repair. whisper.cpp cuts text into byte-level tokens, so a segment may begin or
 * end inside a character, and a file name is any bytes; JSON text must be UTF-8. Each
 * maximal invalid subpart becomes one U+FFFD, as Unicode recommends and browsers do, so
 * that a cut character costs one replacement, not one per byte.
 */
#include "quillon_common.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

/* Length of the well-formed UTF-8 character at s[0..len), or 0 when s starts an
 * invalid sequence; *bad then holds how many bytes form its maximal invalid prefix,
 * the unit that one U+FFFD replaces. */
static size_t utf8_char_len(const unsigned char *s, size_t len, size_t *bad)
{
    unsigned char c = s[0];
    size_t need, i;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  /* overlong */
        if (c == 0xED) hi = 0x9F;  /* surrogates */
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;  /* overlong */
        if (c == 0xF4) hi = 0x8F;  /* above U+10FFFF */
    } else {
        *bad = 1;
        return 0;
    }
    for (i = 1; i <= need; i++) {
        unsigned char b, l, h;
        if (i >= len) break;
        b = s[i];
        l = i == 1 ? lo : 0x80;
        h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (i == need + 1) return i;
    *bad = i;
    return 0;
}

int utf8_valid(const char *text, size_t len)
{
    const unsigned char *s = (const unsigned char *)text;
    size_t i, bad;
    for (i = 0; i < len;) {
        size_t n = utf8_char_len(s + i, len - i, &bad);
        if (!n) return 0;
        i += n;
    }
    return 1;
}

char *repair_utf8(const char *text, size_t len, size_t *out_len)
{
    const unsigned char *s = (const unsigned char *)text;
    size_t i, o = 0, bad = 0;
    char *out;
    /* worst case: every byte becomes the three bytes of U+FFFD */
    if (len > (SIZE_MAX - 1) / 3) return NULL;
    out = malloc(len * 3 + 1);
    if (!out) return NULL;
    for (i = 0; i < len;) {
        size_t n = utf8_char_len(s + i, len - i, &bad);
        if (n) {
            memcpy(out + o, s + i, n);
            o += n;
            i += n;
        } else {
            memcpy(out + o, "\xEF\xBF\xBD", 3);
            o += 3;
            i += bad;
        }
    }
    out[o] = '\0';
    if (out_len) *out_len = o;
    return out;
}
