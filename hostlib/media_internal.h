/*
 * What the decoder's own files share and the hosts never see: where a source's bytes come
 * from (a path, bytes in memory, standard input as it comes), the demuxer opened on them,
 * and the decoding that media_decode and media_decode_stream share. Kept apart from
 * media.h so that the hosts include FFmpeg's headers through none of ours.
 */
#ifndef QUILLON_HOSTLIB_MEDIA_INTERNAL_H
#define QUILLON_HOSTLIB_MEDIA_INTERNAL_H

#include <stddef.h>
#include <stdint.h>
#include <sys/types.h>

#include <libavformat/avformat.h>

/* Bytes already in memory (an upload to the server), read and seeked in place. */
struct memory_input {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

/* Standard input, read as it comes. The first bytes are kept, so that a demuxer may go
 * back to them, as MP4's does from an index at the end to the samples before it; past
 * the caller's limit they are given up, and the rest streams through in constant memory.
 * Standard input that is a regular file is seeked as one. */
struct stream_input {
    int fd;
    int is_file;      /* a regular file: lseek serves every seek */
    off_t file_start; /* where standard input's file stood when it was handed over */
    int keeping;      /* until more than keep_limit bytes came */
    uint8_t *kept;    /* the first kept_len bytes read */
    size_t kept_len, kept_cap, keep_limit;
    int64_t read_total;  /* bytes read from fd */
    int64_t pos;         /* where the demuxer's next read starts */
    int at_end;
    int refused_seek;    /* a seek that would have needed bytes given up, or past the limit */
};

/* Where a source's bytes come from. */
struct media_input {
    const char *path;          /* a file, or NULL */
    const uint8_t *data;       /* else bytes in memory */
    size_t size;
    struct stream_input *stream;  /* else a descriptor read as it comes */
};

/* An opened input: the demuxer, and the I/O under it. */
struct source {
    AVFormatContext *fmt;
    AVIOContext *io;  /* the path's, opened by FFmpeg, or ours over memory or a stream */
    int io_is_ours;
    struct memory_input mem;
};

/* err as FFmpeg words averr, after prefix; message as it is */
void media_set_error(char *err, size_t errlen, const char *prefix, int averr);
void media_set_message(char *err, size_t errlen, const char *message);
void media_quiet_ffmpeg(void);

/* Opens the input with the demuxer its bytes call for, if media-formats.txt reads it;
 * 0, or -1 with a message in err and nothing left open. */
int media_open_source(struct source *s, const struct media_input *in, char *err, size_t errlen);
void media_close_source(struct source *s);

/* The container's own length for the stream, in seconds, or -1. */
double media_stream_seconds(const AVFormatContext *fmt, const AVStream *st);

/* FFmpeg's read and seek callbacks over a struct stream_input */
int media_stream_read(void *opaque, uint8_t *buf, int buf_size);
int64_t media_stream_seek(void *opaque, int64_t offset, int whence);

/* media_decode's work, on any input */
int media_decode_input(const struct media_input *in, double max_seconds, float **samples,
                       size_t *n_samples, char *err, size_t errlen);

#endif
