/*
 * Standard input for the decoder, read as it comes: the I/O callbacks that keep its first
 * bytes for a demuxer that goes back to them, give them up past the caller's limit, and
 * remember a seek they had to refuse, so that the failure then says why. Its own unit
 * because it is the one input whose bytes cannot be read twice.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libavformat/avformat.h>
#include <libavutil/error.h>

#include "media.h"
#include "media_internal.h"

static void stop_keeping(struct stream_input *in)
{
    free(in->kept);
    in->kept = NULL;
    in->keeping = 0;
}

static int stream_keep(struct stream_input *in, const uint8_t *buf, size_t n)
{
    if (!in->keeping) return 0;
    if (n > in->keep_limit - in->kept_len) {
        stop_keeping(in);
        return 0;
    }
    if (in->kept_len + n > in->kept_cap) {
        size_t cap = in->kept_cap ? in->kept_cap : (size_t)1 << 20;
        uint8_t *bigger;
        while (cap < in->kept_len + n) cap *= 2;
        if (cap > in->keep_limit) cap = in->keep_limit;
        if (!(bigger = realloc(in->kept, cap))) return AVERROR(ENOMEM);
        in->kept = bigger;
        in->kept_cap = cap;
    }
    memcpy(in->kept + in->kept_len, buf, n);
    in->kept_len += n;
    return 0;
}

/* The next bytes from the descriptor, kept while they are among the first. */
static int stream_read_fd(struct stream_input *in, uint8_t *buf, int buf_size)
{
    ssize_t got;
    int ret;
    if (in->at_end) return AVERROR_EOF;
    do got = read(in->fd, buf, (size_t)buf_size);
    while (got < 0 && errno == EINTR);
    if (got < 0) return AVERROR(errno);
    if (got == 0) {
        in->at_end = 1;
        return AVERROR_EOF;
    }
    if ((ret = stream_keep(in, buf, (size_t)got)) < 0) return ret;
    in->read_total += got;
    in->pos = in->read_total;
    return (int)got;
}

int media_stream_read(void *opaque, uint8_t *buf, int buf_size)
{
    struct stream_input *in = opaque;
    if (buf_size <= 0) return buf_size < 0 ? AVERROR(EINVAL) : 0;
    if (in->is_file) {
        ssize_t got;
        do got = read(in->fd, buf, (size_t)buf_size);
        while (got < 0 && errno == EINTR);
        return got < 0 ? AVERROR(errno) : got == 0 ? AVERROR_EOF : (int)got;
    }
    if (in->pos < in->read_total) {
        /* going back is allowed only while the bytes are kept */
        size_t n = (size_t)(in->read_total - in->pos);
        if (n > (size_t)buf_size) n = (size_t)buf_size;
        memcpy(buf, in->kept + in->pos, n);
        in->pos += (int64_t)n;
        return (int)n;
    }
    return stream_read_fd(in, buf, buf_size);
}

/* Forward seeks read on (and keep what is among the first bytes); a seek back needs the
 * bytes kept. A seek forward past the kept bytes' limit is refused while they are still
 * kept: a demuxer that goes there to look for something (an MP4's index, a WAV's
 * trailing chunks) comes back, which it could not do. Refused seeks are remembered, to
 * say so when the file then cannot be read. */
int64_t media_stream_seek(void *opaque, int64_t offset, int whence)
{
    struct stream_input *in = opaque;
    int64_t target;
    uint8_t scratch[16 * 1024];
    whence &= ~AVSEEK_FORCE;
    if (in->is_file) {
        struct stat st;
        off_t to;
        if (whence == AVSEEK_SIZE)
            return fstat(in->fd, &st) == 0 ? (int64_t)(st.st_size - in->file_start) : AVERROR(errno);
        if (whence == SEEK_SET) offset += in->file_start;
        to = lseek(in->fd, (off_t)offset, whence);
        return to < 0 ? AVERROR(errno) : (int64_t)(to - in->file_start);
    }
    switch (whence) {
    case SEEK_SET: target = offset; break;
    case SEEK_CUR: target = in->pos + offset; break;
    default: return AVERROR(ENOSYS);  /* the size, or the end, of a stream is not known */
    }
    if (target < 0) return AVERROR(EINVAL);
    if (target <= in->read_total) {
        if (target < in->read_total && !in->keeping) {
            in->refused_seek = 1;
            return AVERROR(ESPIPE);
        }
        in->pos = target;
        return target;
    }
    if (in->keeping && (uint64_t)target > in->keep_limit) {
        in->refused_seek = 1;
        return AVERROR(ESPIPE);
    }
    in->pos = in->read_total;
    while (in->read_total < target) {
        int64_t want = target - in->read_total;
        int got = stream_read_fd(in, scratch, want < (int64_t)sizeof scratch ? (int)want : (int)sizeof scratch);
        if (got == AVERROR_EOF) break;  /* past the end reads as the end, as lseek allows */
        if (got < 0) return got;
    }
    in->pos = target;
    return target;
}

int media_decode_stream(int fd, size_t keep_limit, double max_seconds, float **samples,
                        size_t *n_samples, char *err, size_t errlen)
{
    struct stream_input stream;
    struct media_input in = {NULL, NULL, 0, &stream};
    struct stat st;
    int status;

    memset(&stream, 0, sizeof stream);
    stream.fd = fd;
    stream.keeping = 1;
    stream.keep_limit = keep_limit;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (stream.file_start = lseek(fd, 0, SEEK_CUR)) >= 0)
        stream.is_file = 1;
    status = media_decode_input(&in, max_seconds, samples, n_samples, err, errlen);
    free(stream.kept);
    /* whatever FFmpeg made of a seek it could not have, this is why */
    if (stream.refused_seek && (status == MEDIA_FAILED || (status == MEDIA_OK && *n_samples == 0))) {
        char limit[32];
        if (keep_limit % ((size_t)1 << 20) == 0)
            snprintf(limit, sizeof limit, "%zu MiB", keep_limit >> 20);
        else if (keep_limit % 1024 == 0)
            snprintf(limit, sizeof limit, "%zu KiB", keep_limit >> 10);
        else
            snprintf(limit, sizeof limit, "%zu bytes", keep_limit);
        if (err && errlen)
            snprintf(err, errlen,
                     "standard input is read as it comes, and this file needs going back past its first %s "
                     "(as an MP4 whose index is at its end does): give it as a file",
                     limit);
        status = MEDIA_FAILED;
    }
    return status;
}
