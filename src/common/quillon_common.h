/*
 * Rules that the library and the command-line tool must apply alike, compiled into both
 * and exported by neither: what becomes of text that is not UTF-8, how a large buffer
 * asks for huge pages, and which WAV files the library reads itself.
 */
#ifndef QUILLON_COMMON_H
#define QUILLON_COMMON_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* --- UTF-8 repair (utf8.c) --------------------------------------------------------- */

/* Whether text[0..len) is well-formed UTF-8: no overlong forms, surrogates or code points
 * above U+10FFFF, as yyjson's writer and strict readers demand. */
int utf8_valid(const char *text, size_t len);

/* Returns text with each maximal invalid subpart (the longest start of a sequence that
 * could still have become valid, or else one byte) replaced by one U+FFFD, in a buffer of
 * the system allocator, or null when out of memory. Valid text comes back byte for byte. */
char *repair_utf8(const char *text, size_t len, size_t *out_len);

/* --- Large buffers (large_buffer.c) ------------------------------------------------ */

/* A buffer for samples or a whole file, in 2 MiB pages where the system leaves that to
 * the program; release it with release_large and the same size (free() is also safe). */
void *alloc_large(size_t size);
void release_large(void *p, size_t size);

/* Asks for 2 MiB pages over the whole pages inside [p, p + bytes) of a buffer that came
 * from malloc or realloc, under the same rule as alloc_large. */
void advise_huge_pages(void *p, size_t bytes);

/* --- WAV files the library reads itself (wav_format.c) ----------------------------- */

enum wav_fit {
    WAV_FITS,            /* 16 kHz mono PCM16 or float32 */
    WAV_NOT_MONO,
    WAV_NOT_16K,
    WAV_SAMPLE_FORMAT,   /* neither PCM16 (format code 1) nor float32 (format code 3) */
};

/* How a WAV file's format chunk (its format code, bits per sample, channels and rate)
 * fits what the library's own reader decodes; the first mismatch in this order. */
enum wav_fit wav_fit_for_library(unsigned format, unsigned bits, unsigned channels, unsigned rate);

/* The reader's refusals of a file's layout (printf formats). FFmpeg reads many of the files
 * that draw them, so the tool decodes a file itself after one of these, and after no other
 * failure. */
#define WAV_MSG_NOT_RIFF "not a RIFF/WAVE file"
#define WAV_MSG_NO_DATA "no data chunk in wav"
#define WAV_MSG_TRUNCATED "truncated wav data chunk"
#define WAV_MSG_NOT_MONO "expected mono wav, got %u channels (convert with ffmpeg first)"
#define WAV_MSG_NOT_16K "expected 16000 Hz wav, got %u Hz (resample with ffmpeg first)"
#define WAV_MSG_SAMPLE_FORMAT "unsupported wav format (fmt=%u bits=%u); need PCM16 mono 16 kHz"
#define WAV_MSG_EMPTY "empty wav data"

/* Whether message is one of the layout refusals above, its numbers filled in. */
int wav_layout_refusal(const char *message);

#ifdef __cplusplus
}
#endif

#endif
