// One transcription in a process of its own, so that its peak resident memory can be
// read at the end. Built twice:
//
//   direct_host  MODEL WAV   whisper.cpp called directly, as a host without this library
//                            would: the whole file read, its 16-bit samples scaled by 2^-15
//                            (as the library does, so both decode the very same samples),
//                            whisper_full with the parameters the library uses, and the
//                            segments' texts and times collected
//   quillon_host MODEL WAV   quillon_load, then quillon_transcribe_file and
//                            quillon_free_string
//
// Prints one JSON line: the wall time of the transcription (reading the file included,
// loading the model not), the processor time the process spent on it (user and system,
// all threads: at one thread the figure that time-sharing with other processes leaves
// alone), the load time, the peak resident memory of the process and the thread count.
// Both use QUILLON_THREADS, else min(16, online processors).
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#ifdef DIRECT_HOST
#include "whisper.h"
#else
#include "quillon.h"
#endif

static double now_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

static double cpu_ms() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
           double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
}

static int threads() {
    if (const char *e = getenv("QUILLON_THREADS")) return atoi(e) > 0 ? atoi(e) : 1;
    long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n < 1 ? 4 : int(n < 16 ? n : 16);
}

#ifdef DIRECT_HOST
// whisper.cpp's logger stays on, as it does inside the library: the same lines are written
static whisper_context *load(const char *model) {
    whisper_context_params cp = whisper_context_default_params();
    cp.use_gpu = false;
    cp.flash_attn = false;
    return whisper_init_from_file_with_params(model, cp);
}

// A mono PCM16 file: the chunks walked to "data", the samples scaled by 2^-15.
static bool read_pcm16(const char *path, std::vector<float> &pcm) {
    FILE *f = fopen(path, "rb");
    if (!f) return false;
    std::vector<unsigned char> bytes;
    unsigned char buf[1 << 16];
    for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) bytes.insert(bytes.end(), buf, buf + n);
    fclose(f);
    auto u32 = [&](size_t at) { return uint32_t(bytes[at]) | uint32_t(bytes[at + 1]) << 8 | uint32_t(bytes[at + 2]) << 16 | uint32_t(bytes[at + 3]) << 24; };
    for (size_t pos = 12; pos + 8 <= bytes.size(); pos += 8 + size_t(u32(pos + 4)) + (u32(pos + 4) & 1)) {
        if (memcmp(&bytes[pos], "data", 4) != 0) continue;
        size_t n = std::min<size_t>(u32(pos + 4), bytes.size() - pos - 8) / 2;
        pcm.resize(n);
        for (size_t i = 0; i < n; i++)
            pcm[i] = float(int16_t(bytes[pos + 8 + 2 * i] | bytes[pos + 9 + 2 * i] << 8)) * (1.0f / 32768.0f);
        return n > 0;
    }
    return false;
}

// Returns the bytes of text produced, or -1.
static long transcribe(whisper_context *ctx, const char *wav) {
    std::vector<float> pcm;
    if (!read_pcm16(wav, pcm)) return -1;
    whisper_full_params p = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    p.print_progress = false;
    p.print_realtime = false;
    p.print_timestamps = false;
    p.no_timestamps = false;
    p.translate = false;
    p.language = "auto";
    p.n_threads = threads();
    if (whisper_full(ctx, p, pcm.data(), int(pcm.size())) != 0) return -1;
    std::string text;
    std::vector<int64_t> times;
    for (int i = 0; i < whisper_full_n_segments(ctx); i++) {
        text += whisper_full_get_segment_text(ctx, i);
        times.push_back(whisper_full_get_segment_t0(ctx, i));
        times.push_back(whisper_full_get_segment_t1(ctx, i));
    }
    return long(text.size());
}
#else
static bool load(const char *model) { return quillon_load(model) == 0; }

static long transcribe(bool, const char *wav) {
    char *doc = quillon_transcribe_file(wav, "auto", 0);
    if (!doc) return -1;
    long n = strncmp(doc, "{\"error\"", 8) == 0 ? -1 : long(strlen(doc));
    if (n < 0) fprintf(stderr, "%s\n", doc);
    quillon_free_string(doc);
    return n;
}
#endif

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODEL WAV\n", argv[0]);
        return 2;
    }
    double t0 = now_ms();
    auto ctx = load(argv[1]);
    if (!ctx) {
        fprintf(stderr, "cannot load %s\n", argv[1]);
        return 1;
    }
    double t1 = now_ms(), c1 = cpu_ms();
    long out = transcribe(ctx, argv[2]);
    double t2 = now_ms(), c2 = cpu_ms();
    if (out < 0) {
        fprintf(stderr, "transcription of %s failed\n", argv[2]);
        return 1;
    }
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    printf("{\"host\":\"%s\",\"threads\":%d,\"load_ms\":%.3f,\"wall_ms\":%.3f,\"cpu_ms\":%.3f,\"peak_rss_kb\":%ld,\"output_bytes\":%ld}\n",
#ifdef DIRECT_HOST
           "direct",
#else
           "quillon",
#endif
           threads(), t1 - t0, t2 - t1, c2 - c1, ru.ru_maxrss, out);
#ifdef DIRECT_HOST
    whisper_free(ctx);
#else
    quillon_unload();
#endif
    return 0;
}
