/*
 * The tool's output forms, read from the library's documents with yyjson.
 *
 * Subtitles go to players and validators that know nothing of the library, so every
 * cue is written to survive their parsers: an empty line ends a cue and a line with
 * "-->" starts one, whatever the speech library put into a segment's text.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yyjson.h>

#include "quillon_common.h"
#include "render.h"

int render_format_from_name(const char *name)
{
    if (!name) return -1;
    if (strcmp(name, "json") == 0) return RENDER_JSON;
    if (strcmp(name, "text") == 0) return RENDER_TEXT;
    if (strcmp(name, "srt") == 0) return RENDER_SRT;
    if (strcmp(name, "vtt") == 0) return RENDER_VTT;
    return -1;
}

const char *render_format_extension(enum render_format fmt)
{
    switch (fmt) {
    case RENDER_JSON: return "json";
    case RENDER_TEXT: return "txt";
    case RENDER_SRT: return "srt";
    case RENDER_VTT: return "vtt";
    }
    return "txt";
}

/* ------------------------------------------------------------------------- */
/* Reading the document.                                                      */
/* ------------------------------------------------------------------------- */

/* A time the library wrote: a signed 64-bit integer. yyjson reads positive numbers as
 * unsigned, so one above INT64_MAX is as foreign as a fraction. */
static int is_time(yyjson_val *v)
{
    if (yyjson_is_sint(v)) return 1;
    return yyjson_is_uint(v) && yyjson_get_uint(v) <= (uint64_t)INT64_MAX;
}

static int is_segment(yyjson_val *seg)
{
    return yyjson_is_obj(seg) && is_time(yyjson_obj_get(seg, "t0_ms")) &&
           is_time(yyjson_obj_get(seg, "t1_ms")) && yyjson_is_str(yyjson_obj_get(seg, "text"));
}

/* Everything is checked before anything is written, so that a document the tool cannot
 * use leaves the output untouched for the caller's message. An error document is
 * refused even if it also carries result members: the library failed. */
static int is_result(yyjson_val *root)
{
    yyjson_val *segs, *seg;
    size_t i, n;
    if (!yyjson_is_obj(root) || yyjson_obj_get(root, "error")) return 0;
    if (!yyjson_is_str(yyjson_obj_get(root, "language")) ||
        !yyjson_is_str(yyjson_obj_get(root, "text_full")))
        return 0;
    segs = yyjson_obj_get(root, "segments");
    if (!yyjson_is_arr(segs)) return 0;
    yyjson_arr_foreach(segs, i, n, seg) {
        if (!is_segment(seg)) return 0;
    }
    return 1;
}

/* Strict RFC 8259, which refuses invalid UTF-8 and lone surrogates: such a document
 * did not come from the library. */
static yyjson_doc *read_result(const char *doc, size_t len)
{
    yyjson_doc *d;
    if (!doc) return NULL;
    d = yyjson_read(doc, len, YYJSON_READ_NOFLAG);
    if (d && !is_result(yyjson_doc_get_root(d))) {
        yyjson_doc_free(d);
        d = NULL;
    }
    return d;
}

/* ------------------------------------------------------------------------- */
/* Plain text.                                                                */
/* ------------------------------------------------------------------------- */

static int is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

/* whisper.cpp starts every segment with a space, so text_full does too; its end the
 * library has already trimmed of spaces and line feeds, and anything else there stays. */
static void put_text(yyjson_val *full, FILE *out)
{
    const char *s = yyjson_get_str(full);
    size_t len = yyjson_get_len(full), a = 0;
    while (a < len && is_space(s[a])) a++;
    fwrite(s + a, 1, len - a, out);
    fputc('\n', out);
}

/* ------------------------------------------------------------------------- */
/* Cues.                                                                      */
/* ------------------------------------------------------------------------- */

/* Keeps the millisecond product inside 64 bits; the hour field simply widens. */
#define MAX_CUE_MS (INT64_MAX / 10 * 10)

static long long units_to_ms(long long units)
{
    if (units < 0) return 0;
    if (units > INT64_MAX / 10) return MAX_CUE_MS;
    return units * 10;
}

/* An end no cue time reaches, for audio of unknown length. */
#define NO_AUDIO_END INT64_MAX

/* The audio's end in whole milliseconds, so that no cue outlasts the sound; the small
 * allowance keeps a length like 16016 samples / 16 kHz, a hair under 1001 ms in floating
 * point, from losing its last millisecond. NaN and negative lengths are unknown. */
static long long audio_end_ms(double audio_seconds)
{
    double ms;
    if (!(audio_seconds >= 0)) return NO_AUDIO_END;
    ms = audio_seconds * 1000.0 + 1e-6;
    /* truncation is the floor here, the length being positive */
    return ms >= (double)MAX_CUE_MS ? NO_AUDIO_END : (long long)ms;
}

struct cue_times {
    long long start_ms;
    long long end_ms;
};

/*
 * whisper.cpp lets a segment's end run past the audio, by up to some 15 s, and can
 * report an end before the start. Times are held to the audio and the end never
 * precedes the start. A segment that starts at or after the end of the audio would be a
 * zero-length cue there, showing nothing in any player: it gets no cue at all.
 * Returns 0 for a segment that gets no cue.
 */
static int cue_times_of(yyjson_val *seg, long long end_of_audio, struct cue_times *t)
{
    long long t0 = units_to_ms(yyjson_get_sint(yyjson_obj_get(seg, "t0_ms")));
    long long t1 = units_to_ms(yyjson_get_sint(yyjson_obj_get(seg, "t1_ms")));
    if (t0 >= end_of_audio) return 0;
    if (t1 > end_of_audio) t1 = end_of_audio;
    if (t1 < t0) t1 = t0;
    t->start_ms = t0;
    t->end_ms = t1;
    return 1;
}

static void put_time(long long ms, char sep, FILE *out)
{
    fprintf(out, "%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60,
            sep, ms % 1000);
}

static int has_visible_text(const char *s, size_t len)
{
    size_t i;
    for (i = 0; i < len; i++)
        if (!is_space(s[i])) return 1;
    return 0;
}

/* WebVTT reads '&' and '<' as markup, and with '>' escaped "-->" cannot occur. */
static void put_vtt_line(const char *s, size_t len, FILE *out)
{
    size_t i;
    for (i = 0; i < len; i++) {
        switch (s[i]) {
        case '&': fputs("&amp;", out); break;
        case '<': fputs("&lt;", out); break;
        case '>': fputs("&gt;", out); break;
        default: fputc(s[i], out);
        }
    }
}

/* SubRip has no escapes, and a parser may take any line with "-->" for a cue's timing.
 * A run of hyphens before '>' is written as one, "-->" and "--->" alike as "->", which
 * reads the same and cannot form the arrow again. */
static void put_srt_line(const char *s, size_t len, FILE *out)
{
    size_t i = 0;
    while (i < len) {
        size_t run = i;
        while (run < len && s[run] == '-') run++;
        if (run == i) {
            fputc(s[i++], out);
            continue;
        }
        if (run - i >= 2 && run < len && s[run] == '>') fputc('-', out);
        else fwrite(s + i, 1, run - i, out);
        i = run;
    }
}

/* An empty line ends a cue in both formats, so the text's lines are trimmed and the ones
 * left empty dropped. A carriage return ends a line for the parsers too; a "\r\n" thus
 * leaves an empty piece between the two, which goes the same way. */
static void put_cue_text(const char *s, size_t len, enum render_format fmt, FILE *out)
{
    size_t i = 0;
    int first = 1;
    while (i < len) {
        size_t end = i, a, b;
        while (end < len && s[end] != '\n' && s[end] != '\r') end++;
        a = i;
        b = end;
        while (a < b && is_space(s[a])) a++;
        while (b > a && is_space(s[b - 1])) b--;
        if (a < b) {
            if (!first) fputc('\n', out);
            if (fmt == RENDER_VTT) put_vtt_line(s + a, b - a, out);
            else put_srt_line(s + a, b - a, out);
            first = 0;
        }
        i = end + 1;
    }
}

static void put_cues(yyjson_val *segs, enum render_format fmt, double audio_seconds, FILE *out)
{
    long long end_of_audio = audio_end_ms(audio_seconds);
    char sep = fmt == RENDER_SRT ? ',' : '.';
    unsigned long long number = 0;
    yyjson_val *seg;
    size_t i, n;

    if (fmt == RENDER_VTT) fputs("WEBVTT\n\n", out);
    yyjson_arr_foreach(segs, i, n, seg) {
        yyjson_val *text = yyjson_obj_get(seg, "text");
        struct cue_times t;
        if (!has_visible_text(yyjson_get_str(text), yyjson_get_len(text))) continue;
        if (!cue_times_of(seg, end_of_audio, &t)) continue;
        if (fmt == RENDER_SRT) fprintf(out, "%llu\n", ++number);
        put_time(t.start_ms, sep, out);
        fputs(" --> ", out);
        put_time(t.end_ms, sep, out);
        fputc('\n', out);
        put_cue_text(yyjson_get_str(text), yyjson_get_len(text), fmt, out);
        fputs("\n\n", out);
    }
}

int render_document(const char *doc, size_t len, enum render_format fmt,
                    double audio_seconds, FILE *out)
{
    yyjson_doc *d = read_result(doc, len);
    yyjson_val *root;
    if (!d) return -1;
    root = yyjson_doc_get_root(d);
    switch (fmt) {
    case RENDER_JSON:
        /* what the library wrote, not yyjson's reading of it */
        fwrite(doc, 1, len, out);
        fputc('\n', out);
        break;
    case RENDER_TEXT:
        put_text(yyjson_obj_get(root, "text_full"), out);
        break;
    case RENDER_SRT:
    case RENDER_VTT:
        put_cues(yyjson_obj_get(root, "segments"), fmt, audio_seconds, out);
        break;
    }
    yyjson_doc_free(d);
    return 0;
}

/* ------------------------------------------------------------------------- */
/* One JSON line per input.                                                   */
/* ------------------------------------------------------------------------- */

/*
 * File names are bytes, and a message may quote one; JSON text must be UTF-8. The
 * library's own repair (src/common/utf8.c) makes each maximal invalid subpart one U+FFFD,
 * so the line stays valid JSON, the rest of the name readable, and a name or message
 * reads here as it does in the library's documents.
 */
static yyjson_mut_val *utf8_string(yyjson_mut_doc *md, const char *s)
{
    size_t len = strlen(s), fixed_len = 0;
    yyjson_mut_val *v;
    char *fixed;

    if (utf8_valid(s, len)) return yyjson_mut_strncpy(md, s, len);
    fixed = repair_utf8(s, len, &fixed_len);
    if (!fixed) return NULL;
    v = yyjson_mut_strncpy(md, fixed, fixed_len);
    free(fixed);
    return v;
}

/* Copies every member, in the library's order; a member unknown today still passes. */
static int copy_members(yyjson_mut_doc *md, yyjson_mut_val *obj, yyjson_val *root)
{
    yyjson_val *key, *val;
    size_t i, n;
    yyjson_obj_foreach(root, i, n, key, val) {
        yyjson_mut_val *k = yyjson_val_mut_copy(md, key);
        yyjson_mut_val *v = yyjson_val_mut_copy(md, val);
        if (!k || !v || !yyjson_mut_obj_add(obj, k, v)) return -1;
    }
    return 0;
}

int render_json_line(const char *file, const char *doc, size_t len, const char *message, FILE *out)
{
    yyjson_doc *d = NULL;
    yyjson_mut_doc *md;
    yyjson_mut_val *obj, *name;
    char *line = NULL;
    size_t line_len = 0;
    int rc = -1;

    if (doc) {
        d = read_result(doc, len);
        if (!d) return -1;
    }
    md = yyjson_mut_doc_new(NULL);
    if (!md) goto done;
    obj = yyjson_mut_obj(md);
    name = utf8_string(md, file ? file : "");
    if (!obj || !name || !yyjson_mut_obj_add(obj, yyjson_mut_str(md, "file"), name)) goto done;
    if (d) {
        if (copy_members(md, obj, yyjson_doc_get_root(d)) != 0) goto done;
    } else {
        yyjson_mut_val *msg = utf8_string(md, message ? message : "");
        if (!msg || !yyjson_mut_obj_add(obj, yyjson_mut_str(md, "error"), msg)) goto done;
    }
    yyjson_mut_doc_set_root(md, obj);
    line = yyjson_mut_write(md, YYJSON_WRITE_NEWLINE_AT_END, &line_len);
    if (!line) goto done;
    fwrite(line, 1, line_len, out);
    rc = 0;
done:
    free(line);
    yyjson_mut_doc_free(md);
    yyjson_doc_free(d);
    return rc;
}
