// What the library's units reach in one another, and the helpers the tests and fuzzers
// call directly. None of it is exported by libquillon.so: src/exports.map names the seven
// quillon_ functions only. One section per unit, in the order of the README's table.
#ifndef QUILLON_INTERNAL_H
#define QUILLON_INTERNAL_H

#include <pthread.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <sys/types.h>

#include "quillon_common.h"

struct whisper_context;

// ---------------------------------------------------------------------------------
// quillon.cpp: the exported functions, the model and the last error
// ---------------------------------------------------------------------------------

// What the fork handlers (runtime.cpp) take of the model's lock (g_lock, held by every
// load, free and use of the model), of the line that waits for it and of the last error's
// lock: all three before a fork, released after it in the parent, released and the line
// emptied in the child. A fork from inside a library call takes nothing; the child's
// release then returns false.
void take_model_locks_for_fork();
void release_model_locks_in_parent();
bool release_model_locks_in_child();

// ---------------------------------------------------------------------------------
// document.cpp: the result and error documents
// ---------------------------------------------------------------------------------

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

// ---------------------------------------------------------------------------------
// wav.cpp: the WAV reader
// ---------------------------------------------------------------------------------

#define WAV_MSG_SIZE 512

// Decodes a WAV file held in memory. On success returns 0 and hands over *samples
// (free with release_large or free()) and *count; on failure returns -1 with the message
// in msg.
int decode_wav_bytes(const unsigned char *bytes, size_t size, float **samples, int *count,
                     char msg[WAV_MSG_SIZE]);

// Reads the WAV file at path and decodes it as decode_wav_bytes does.
int load_wav_samples(const char *path, float **samples, int *count, char msg[WAV_MSG_SIZE]);

// Both file formats store their numbers little-endian, whatever the machine.
static inline uint32_t read_u32le(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

// ---------------------------------------------------------------------------------
// samples.cpp: the samples a transcription takes
// ---------------------------------------------------------------------------------

#define SAMPLE_MSG_SIZE 128

// 0 when every sample of pcm[0..n) is finite, with *first_to_clip the first outside
// [-1, 1] (n when none is); -1 with the message in msg, naming the first sample that is not
// finite, when one is not.
int check_samples(const float *pcm, size_t n, size_t *first_to_clip, char msg[SAMPLE_MSG_SIZE]);

// Writes in[from..n) clipped to [-1, 1] into out[from..n); out may be in.
void clip_samples(const float *in, float *out, size_t from, size_t n);

// ---------------------------------------------------------------------------------
// model_file.cpp: opening a path, the model-file check, the loader
// ---------------------------------------------------------------------------------

// Opens path for reading without blocking; -1 when it cannot be opened.
int open_nonblocking(const char *path);

// The size of a regular file, or -1 for anything else.
off_t regular_file_size(int fd);

// The model file as a stream, or null when it cannot be opened or is not a regular file.
// It is opened without blocking and before g_lock is taken, so a FIFO or a device given as
// a model never holds up the threads that wait for the lock; and the speech library reads
// this very file through a loader rather than opening the path again.
struct model_stream {
    FILE *f = nullptr;
    int64_t size = -1;
    model_stream() = default;
    model_stream(const model_stream &) = delete;
    model_stream &operator=(const model_stream &) = delete;
    ~model_stream() {
        if (f) fclose(f);
    }
};

void open_model(const char *path, model_stream *m);

// The model in the opened file, or null when it is not open, its structure cannot
// describe a whisper model, or whisper.cpp refuses it. Call with g_lock held.
whisper_context *load_model(const model_stream &file);

// Frees a model and hands its memory back to the system. Call with g_lock held.
void free_model(whisper_context *ctx);

// ---------------------------------------------------------------------------------
// runtime.cpp: the OpenMP runtime, fork, threads and the wait policy
// ---------------------------------------------------------------------------------

// The thread count of a transcription, from the online processor count (-1 when it
// cannot be read) and the value of QUILLON_THREADS (null when unset).
int thread_count(long cpus, const char *env);

// thread_count for this process now: its online processors, its environment, and one
// thread in a forked child of a runtime that cannot start a pool there.
int transcription_threads();

// 0 when the system lets a call of `threads` threads start every thread it still needs,
// else the error of the one refused. Call with g_lock held.
int admit_threads(int threads);

// Records the runtime's pool after a call of `threads` threads succeeded. Call with
// g_lock held.
void remember_pool_workers(int threads);

// Tells the runtime's workers to spin or to sleep while they wait, by how free the
// processors this process may use are; before each call and each window of audio.
void choose_wait_policy(int threads);

#endif
