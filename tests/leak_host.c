/* A host loop for the leak checks: load, transcribe samples and a file, a failed load,
 * unload, CYCLES times. Under valgrind it runs a few cycles; on its own it prints the
 * resident memory as it goes and fails if it keeps growing.
 * usage: leak_host MODEL CYCLES */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quillon.h"

static long resident_kb(void) {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    long kb = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "VmRSS:", 6) == 0) kb = atol(line + 6);
    if (f) fclose(f);
    return kb;
}

static void put32(unsigned char *p, unsigned v) {
    p[0] = (unsigned char)v, p[1] = (unsigned char)(v >> 8), p[2] = (unsigned char)(v >> 16), p[3] = (unsigned char)(v >> 24);
}

/* a canonical 44-byte header, then the samples (little-endian, as this host is) */
static int write_wav(const char *path, const short *samples, int n) {
    unsigned char h[44];
    memcpy(h, "RIFF\0\0\0\0WAVEfmt \x10\0\0\0\x01\0\x01\0\0\0\0\0\0\0\0\0\x02\0\x10\0data", 40);
    put32(h + 4, 36 + 2 * (unsigned)n);
    put32(h + 24, 16000);
    put32(h + 28, 32000);
    put32(h + 40, 2 * (unsigned)n);
    FILE *f = fopen(path, "wb");
    int ok = f && fwrite(h, 1, 44, f) == 44 && fwrite(samples, 2, (size_t)n, f) == (size_t)n;
    if (f) fclose(f);
    return ok;
}

static int expect_document(char *json, const char *what) {
    int ok = json && json[0] == '{';
    if (!ok) fprintf(stderr, "leak_host: %s gave no document: %s\n", what, quillon_last_error());
    quillon_free_string(json);
    return ok;
}

int main(int argc, char **argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: %s MODEL CYCLES\n", argv[0]);
        return 2;
    }
    const char *model = argv[1];
    int cycles = atoi(argv[2]);
    enum { n = 8000 };
    static float pcm[n];
    static short pcm16[n];
    for (int i = 0; i < n; i++) {
        pcm[i] = (float)(0.3 * sin(0.05 * i));
        pcm16[i] = (short)(pcm[i] * 32767);
    }
    char wav[64];
    snprintf(wav, sizeof wav, "/tmp/quillon-leak-%d.wav", (int)getpid());
    if (!write_wav(wav, pcm16, n)) return 1;

    long settled = -1, last = -1;
    for (int c = 1; c <= cycles; c++) {
        if (quillon_load(model) != 0) {
            fprintf(stderr, "leak_host: %s\n", quillon_last_error());
            return 1;
        }
        if (!expect_document(quillon_transcribe_pcm(pcm, n, "en", 0), "samples") ||
            !expect_document(quillon_transcribe_file(wav, "auto", 1), "file") ||
            !expect_document(quillon_transcribe_file("/nonexistent.wav", "en", 0), "missing file"))
            return 1;
        if (quillon_load("/nonexistent/model.bin") != -1) return 1;
        quillon_unload();
        last = resident_kb();
        if (c == (cycles < 100 ? 1 : 100)) settled = last;
        if (cycles >= 100 && c % 100 == 0) printf("cycle %d: %ld kB resident\n", c, last);
    }
    remove(wav);
    if (cycles >= 100) {
        printf("resident memory from cycle 100 to %d: %ld kB -> %ld kB\n", cycles, settled, last);
        /* a leak of even a few bytes per cycle shows over 900 cycles of a whole model */
        if (last - settled > 4096) {
            fprintf(stderr, "leak_host: resident memory grew by %ld kB\n", last - settled);
            return 1;
        }
    }
    return 0;
}
