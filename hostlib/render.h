/*
 * The tool's output forms of one result document of the library.
 */
#ifndef QUILLON_HOSTLIB_RENDER_H
#define QUILLON_HOSTLIB_RENDER_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
extern "C" {
#endif

enum render_format { RENDER_JSON, RENDER_TEXT, RENDER_SRT, RENDER_VTT };

/* "json", "text", "srt" or "vtt" to its format; -1 for anything else. */
int render_format_from_name(const char *name);
/* The file extension of a format: "json", "txt", "srt", "vtt". */
const char *render_format_extension(enum render_format fmt);

/*
 * Writes the result document `doc` (`len` bytes of the library's JSON) to `out` as `fmt`:
 *   json: the document byte for byte, then a newline;
 *   text: "text_full" without its leading white space, then a newline;
 *   srt, vtt: one cue per segment that has visible text, times in the library's 10 ms
 *     units converted, clamped to [0, audio_seconds] (when audio_seconds >= 0) and
 *     ordered (end >= start); a segment starting at or past the end of the audio gets
 *     no cue; SRT cues numbered from 1 without gaps. A cue's text has its lines trimmed
 *     and no empty line; WebVTT text escapes '&', '<' and '>', SRT text writes any run
 *     of hyphens before '>' as one ("-->" becomes "->").
 * Returns 0, or -1 (writing nothing) when `doc` is not a result document: unparsable,
 * an error document, or members of the wrong type. Write errors are left to the
 * caller's ferror(out).
 */
int render_document(const char *doc, size_t len, enum render_format fmt,
                    double audio_seconds, FILE *out);

/*
 * One line of JSON for one input among several:
 *   {"file":FILE,"language":...,"text_full":...,"segments":[...]}  for a result document,
 *   {"file":FILE,"error":MESSAGE}                                   when doc is NULL.
 * FILE is the name as given on the command line, MESSAGE the tool's or library's message;
 * bytes in either that are not UTF-8 are repaired as the library repairs its own texts,
 * each maximal invalid subpart written as one U+FFFD.
 * Returns 0, or -1 (writing nothing) when `doc` is not a result document or memory runs out.
 */
int render_json_line(const char *file, const char *doc, size_t len, const char *message, FILE *out);

#ifdef __cplusplus
}
#endif

#endif
