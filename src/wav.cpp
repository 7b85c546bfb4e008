// The library's own WAV reader: 16 kHz mono PCM16 or float32 files, read whole and
// converted to the float samples whisper.cpp takes. Anything else the host converts first
// (the tool through FFmpeg); which files these are is src/common/wav_format.c's rule.

#include "quillon_internal.h"

#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

static uint16_t read_u16le(const unsigned char *p) {
    return uint16_t(p[0] | p[1] << 8);
}

static int wav_fail(char msg[WAV_MSG_SIZE], const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int wav_fail(char msg[WAV_MSG_SIZE], const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, WAV_MSG_SIZE, fmt, ap);
    va_end(ap);
    return -1;
}

// The first 12 bytes of a file of `size` bytes: whether it can be a WAV at all.
static bool riff_wave(const unsigned char head[12], uint64_t size) {
    return size >= 44 && memcmp(head, "RIFF", 4) == 0 && memcmp(head + 8, "WAVE", 4) == 0;
}

int decode_wav_bytes(const unsigned char *bytes, size_t size, float **samples, int *count,
                     char msg[WAV_MSG_SIZE]) {
    *samples = nullptr;
    *count = 0;
    if (size < 12 || !riff_wave(bytes, size)) return wav_fail(msg, WAV_MSG_NOT_RIFF);

    // every offset is 64-bit, so a chunk size near 4 GiB moves past the end instead of
    // wrapping around to an earlier chunk
    unsigned format = 0, channels = 0, rate = 0, bits = 0;
    uint64_t pos = 12, data_start = 0, data_size = 0;
    bool found_data = false;
    while (pos + 8 <= size) {
        const unsigned char *chunk = bytes + pos;
        uint64_t chunk_size = read_u32le(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && chunk_size >= 16) {
            if (pos + 8 + chunk_size > size) break;
            format = read_u16le(chunk + 8);
            channels = read_u16le(chunk + 10);
            rate = read_u32le(chunk + 12);
            bits = read_u16le(chunk + 22);
        } else if (memcmp(chunk, "data", 4) == 0) {
            found_data = true;
            data_start = pos + 8;
            data_size = chunk_size;
            break;
        }
        pos += 8 + chunk_size + (chunk_size & 1);
    }
    if (!found_data) return wav_fail(msg, WAV_MSG_NO_DATA);
    if (data_start + data_size > size) return wav_fail(msg, WAV_MSG_TRUNCATED);
    switch (wav_fit_for_library(format, bits, channels, rate)) {
    case WAV_FITS:
        break;
    case WAV_NOT_MONO:
        return wav_fail(msg, WAV_MSG_NOT_MONO, channels);
    case WAV_NOT_16K:
        return wav_fail(msg, WAV_MSG_NOT_16K, rate);
    case WAV_SAMPLE_FORMAT:
        return wav_fail(msg, WAV_MSG_SAMPLE_FORMAT, format, bits);
    }
    bool pcm16 = format == 1;

    // a 4 GiB payload holds at most 2^31 - 1 whole 16-bit samples, which fits an int
    uint64_t n = data_size / (pcm16 ? 2 : 4);
    if (n == 0) return wav_fail(msg, WAV_MSG_EMPTY);
    float *out = static_cast<float *>(alloc_large(n * sizeof(float)));
    if (!out) return wav_fail(msg, "out of memory");

    const unsigned char *p = bytes + data_start;
    if (pcm16) {
        for (uint64_t i = 0; i < n; i++)
            out[i] = float(int16_t(read_u16le(p + 2 * i))) * (1.0f / 32768.0f);
    } else {
        memcpy(out, p, n * sizeof(float));
    }
    *samples = out;
    *count = int(n);
    return 0;
}

static bool read_fully(int fd, unsigned char *out, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= size_t(got);
    }
    return true;
}

int load_wav_samples(const char *path, float **samples, int *count, char msg[WAV_MSG_SIZE]) {
    *samples = nullptr;
    *count = 0;
    int fd = open_nonblocking(path);
    if (fd < 0) return wav_fail(msg, "cannot open file: %s", path);
    off_t size = regular_file_size(fd);
    if (size <= 0) {
        close(fd);
        return wav_fail(msg, "cannot stat file: %s", path);
    }
    // Hosts hand any media file here first and decode it themselves when it is refused;
    // a video of gigabytes is refused from its first bytes, not after it was read whole.
    unsigned char head[12];
    ssize_t got;
    do got = pread(fd, head, sizeof head, 0);
    while (got < 0 && errno == EINTR);
    if (got == ssize_t(sizeof head) && !riff_wave(head, uint64_t(size))) {
        close(fd);
        return wav_fail(msg, WAV_MSG_NOT_RIFF);
    }
    unsigned char *bytes = static_cast<unsigned char *>(alloc_large(size_t(size)));
    if (!bytes) {
        close(fd);
        return wav_fail(msg, "out of memory reading wav");
    }
    bool whole = read_fully(fd, bytes, size_t(size));
    close(fd);
    if (!whole) {
        release_large(bytes, size_t(size));
        return wav_fail(msg, "short read on wav file");
    }
    int rc = decode_wav_bytes(bytes, size_t(size), samples, count, msg);
    release_large(bytes, size_t(size));
    return rc;
}
