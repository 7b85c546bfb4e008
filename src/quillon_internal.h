// Internal helpers of quillon.cpp that the tests and fuzzers call directly.
// None of them is exported by libquillon.so.
#ifndef QUILLON_INTERNAL_H
#define QUILLON_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

// Where the result document reads its segments from: the loaded model in the library,
// crafted texts in the tests. text() may return null, which skips that segment.
struct segment_source {
    void *ctx;
    int n;
    const char *(*text)(void *ctx, int i);
    int64_t (*t0)(void *ctx, int i);
    int64_t (*t1)(void *ctx, int i);
};

// Builds and writes a result document; null when it cannot be built or written.
char *json_result_document(const char *language, const segment_source *segments);

// Builds and writes {"error":msg}; null when it cannot be written (msg not UTF-8).
char *json_result_error(const char *msg);

// Returns text with every invalid UTF-8 sequence replaced by U+FFFD, in a buffer of the
// system allocator, or null when out of memory. Valid text comes back byte for byte.
char *repair_utf8(const char *text, size_t len, size_t *out_len);

// The thread count of a transcription, from the online processor count (-1 when it
// cannot be read) and the value of QUILLON_THREADS (null when unset).
int thread_count(long cpus, const char *env);

#define WAV_MSG_SIZE 512

// Decodes a WAV file held in memory. On success returns 0 and hands over *samples
// (free with free()) and *count; on failure returns -1 with the message in msg.
int decode_wav_bytes(const unsigned char *bytes, size_t size, float **samples, int *count,
                     char msg[WAV_MSG_SIZE]);

// Reads the WAV file at path and decodes it as decode_wav_bytes does.
int load_wav_samples(const char *path, float **samples, int *count, char msg[WAV_MSG_SIZE]);

#endif
