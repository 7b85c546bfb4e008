/*
 * Decodes one file as the tool does, for bench/media.py to time as a whole process
 * beside the ffmpeg command doing the same conversion.
 *
 *     media_bench [--memory] FILE [OUT.f32]
 *
 * --memory reads the file whole first and decodes the bytes, the way the tool takes
 * standard input. OUT.f32 receives the samples as raw floats, to compare with ffmpeg's
 * output. Prints one JSON line: the sample count and the decoding's own wall time.
 */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "media.h"

static double seconds_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static int read_whole(const char *path, uint8_t **data, size_t *size)
{
    FILE *f = fopen(path, "rb");
    long len;
    if (!f) return -1;
    if (fseek(f, 0, SEEK_END) != 0 || (len = ftell(f)) < 0 || fseek(f, 0, SEEK_SET) != 0) {
        fclose(f);
        return -1;
    }
    *size = (size_t)len;
    *data = malloc(*size ? *size : 1);
    if (!*data || fread(*data, 1, *size, f) != *size) {
        free(*data);
        fclose(f);
        return -1;
    }
    fclose(f);
    return 0;
}

int main(int argc, char **argv)
{
    int memory = argc > 1 && strcmp(argv[1], "--memory") == 0;
    const char *path, *out_path;
    uint8_t *data = NULL;
    size_t size = 0, n = 0;
    float *samples = NULL;
    char err[512];
    double t0, took;
    int rc;

    if (argc - memory < 2 || argc - memory > 3) {
        fprintf(stderr, "usage: media_bench [--memory] FILE [OUT.f32]\n");
        return 2;
    }
    path = argv[1 + memory];
    out_path = argc - memory == 3 ? argv[2 + memory] : NULL;
    if (memory && read_whole(path, &data, &size) != 0) {
        perror(path);
        return 1;
    }
    t0 = seconds_now();
    rc = memory ? media_decode(NULL, data, size, 0, &samples, &n, err, sizeof err)
                : media_decode(path, NULL, 0, 0, &samples, &n, err, sizeof err);
    took = seconds_now() - t0;
    free(data);
    if (rc != 0) {
        fprintf(stderr, "%s: %s\n", path, err);
        return 1;
    }
    if (out_path) {
        FILE *f = fopen(out_path, "wb");
        if (!f || fwrite(samples, sizeof(float), n, f) != n || fclose(f) != 0) {
            perror(out_path);
            return 1;
        }
    }
    printf("{\"samples\": %zu, \"decode_ms\": %.3f}\n", n, took * 1000);
    free(samples);
    return 0;
}
