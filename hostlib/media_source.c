/*
 * Opening an input for the decoder and the probe: which demuxers may read it (the rule of
 * media-formats.txt), which protocols (the file's own, or none), and the I/O over bytes in
 * memory; and the probe, which opens a file and reads its headers without decoding it.
 * Apart from the decoding because it decides what is read at all, not how.
 */
#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <libavformat/avformat.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>

#include "media.h"
#include "media_formats.h"
#include "media_internal.h"
#include "quillon_common.h"

#define IO_BUFFER_SIZE (64 * 1024)

/* FFmpeg's warnings about damaged frames are its own business; the tool reports only
 * whether the file could be read. */
void media_quiet_ffmpeg(void)
{
    av_log_set_level(AV_LOG_QUIET);
}

void media_set_error(char *err, size_t errlen, const char *prefix, int averr)
{
    char reason[AV_ERROR_MAX_STRING_SIZE];
    if (!err || errlen == 0) return;
    av_strerror(averr, reason, sizeof reason);
    snprintf(err, errlen, "%s%s", prefix, reason);
}

void media_set_message(char *err, size_t errlen, const char *message)
{
    if (err && errlen) snprintf(err, errlen, "%s", message);
}

/* ------------------------------------------------------------------------- */
/* Input: bytes already in memory.                                            */
/* ------------------------------------------------------------------------- */

static int memory_read(void *opaque, uint8_t *buf, int buf_size)
{
    struct memory_input *m = opaque;
    size_t left, n;
    if (buf_size <= 0) return buf_size < 0 ? AVERROR(EINVAL) : 0;
    if (m->pos >= m->size) return AVERROR_EOF;
    left = m->size - m->pos;
    n = (size_t)buf_size < left ? (size_t)buf_size : left;
    memcpy(buf, m->data + m->pos, n);
    m->pos += n;
    return (int)n;
}

/* Containers with their index at the end (MP4 written without faststart) seek there and
 * back; a position past the end is allowed, as lseek allows it, and reads as the end. */
static int64_t memory_seek(void *opaque, int64_t offset, int whence)
{
    struct memory_input *m = opaque;
    int64_t base;
    switch (whence & ~AVSEEK_FORCE) {
    case AVSEEK_SIZE: return m->size > INT64_MAX ? AVERROR(EOVERFLOW) : (int64_t)m->size;
    case SEEK_SET: base = 0; break;
    case SEEK_CUR: base = (int64_t)m->pos; break;
    case SEEK_END: base = (int64_t)m->size; break;
    default: return AVERROR(EINVAL);
    }
    if (offset < -base || (offset > 0 && base > INT64_MAX - offset)) return AVERROR(EINVAL);
    if ((uint64_t)(base + offset) > SIZE_MAX) return AVERROR(EINVAL);
    m->pos = (size_t)(base + offset);
    return base + offset;
}

/* ------------------------------------------------------------------------- */
/* Opening: the format rule and the protocols.                                */
/* ------------------------------------------------------------------------- */

void media_close_source(struct source *s)
{
    avformat_close_input(&s->fmt);
    if (s->io && s->io_is_ours) {
        av_freep(&s->io->buffer);
        avio_context_free(&s->io);
    } else {
        avio_closep(&s->io);
    }
}

/* One of the comma-separated names of a demuxer ("mov,mp4,m4a,...") in a list of them. */
static int format_in_list(const char *names, const char *list)
{
    return av_match_list(names, list, ',') > 0;
}

/* A file is decoded from its own bytes only: a demuxer that reads other files, which a
 * playlist or a list of files names, would hand the caller whatever audio they hold.
 * FFmpeg's own look at the bytes says what they are, before any demuxer opens them. */
static int check_format(const AVInputFormat *format, char *err, size_t errlen)
{
    size_t i;
    if (format_in_list(format->name, MEDIA_READ_FORMATS)) return 0;
    for (i = 0; i < sizeof refused_formats / sizeof refused_formats[0]; i++) {
        if (format_in_list(format->name, refused_formats[i].name)) {
            if (err && errlen) snprintf(err, errlen, MEDIA_SAY_REFUSED, refused_formats[i].kind);
            return -1;
        }
    }
    if (err && errlen) snprintf(err, errlen, MEDIA_SAY_OTHER, format->name);
    return -1;
}

static AVIOContext *custom_io(void *opaque, int (*read)(void *, uint8_t *, int),
                              int64_t (*seek)(void *, int64_t, int))
{
    uint8_t *buffer = av_malloc(IO_BUFFER_SIZE);
    AVIOContext *io = buffer ? avio_alloc_context(buffer, IO_BUFFER_SIZE, 0, opaque, read, NULL, seek) : NULL;
    if (!io) av_free(buffer);
    return io;
}

/* Only the file protocol is allowed for a path, and none for bytes from elsewhere
 * (standard input, an upload to the server): "http://host/x" or "concat:a|b" is a file
 * name like any other here. The demuxer is chosen from the allowed ones before it
 * starts, and the same list holds for any demuxer that one opens inside. */
int media_open_source(struct source *s, const struct media_input *in, char *err, size_t errlen)
{
    AVDictionary *opts = NULL;
    const AVInputFormat *format = NULL;
    const char *protocols = in->path ? "file" : "none";
    char *url = NULL;
    int ret;

    memset(s, 0, sizeof *s);
    if (in->path) {
        size_t len = strlen(in->path);
        if (!(url = malloc(len + sizeof "file:"))) {
            media_set_error(err, errlen, "", AVERROR(ENOMEM));
            return -1;
        }
        memcpy(url, "file:", 5);
        memcpy(url + 5, in->path, len + 1);
        av_dict_set(&opts, "protocol_whitelist", protocols, 0);
        ret = avio_open2(&s->io, url, AVIO_FLAG_READ, NULL, &opts);
        av_dict_free(&opts);
    } else {
        s->io_is_ours = 1;
        if (in->stream) {
            s->io = custom_io(in->stream, media_stream_read, media_stream_seek);
        } else {
            s->mem.data = in->data;
            s->mem.size = in->data ? in->size : 0;
            s->io = custom_io(&s->mem, memory_read, memory_seek);
        }
        ret = s->io ? 0 : AVERROR(ENOMEM);
    }
    if (ret >= 0) ret = av_probe_input_buffer2(s->io, &format, url ? url : "", NULL, 0, 0);
    if (ret < 0) {
        /* an empty input has nothing to probe, which FFmpeg calls the end of the file */
        media_set_error(err, errlen, "", ret == AVERROR_EOF ? AVERROR_INVALIDDATA : ret);
        goto fail;
    }
    if (check_format(format, err, errlen) != 0) goto fail;
    if (!(s->fmt = avformat_alloc_context())) {
        media_set_error(err, errlen, "", AVERROR(ENOMEM));
        goto fail;
    }
    s->fmt->pb = s->io;
    s->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    av_dict_set(&opts, "protocol_whitelist", protocols, 0);
    av_dict_set(&opts, "format_whitelist", MEDIA_READ_FORMATS, 0);
    ret = avformat_open_input(&s->fmt, url ? url : "", format, &opts);  /* frees fmt on failure */
    av_dict_free(&opts);
    if (ret < 0) {
        media_set_error(err, errlen, "", ret == AVERROR_EOF ? AVERROR_INVALIDDATA : ret);
        goto fail;
    }
    free(url);
    return 0;
fail:
    free(url);
    media_close_source(s);
    return -1;
}

/* The container's own length for the stream, in seconds, or -1. */
double media_stream_seconds(const AVFormatContext *fmt, const AVStream *st)
{
    if (st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
        return (double)st->duration * st->time_base.num / st->time_base.den;
    if (fmt->duration > 0) return (double)fmt->duration / AV_TIME_BASE;
    return -1;
}

/* ------------------------------------------------------------------------- */
/* Probing.                                                                   */
/* ------------------------------------------------------------------------- */

/* FFmpeg's view of a WAV file's format chunk, given to the library's own rule: the format
 * code is the stream's codec tag, the sample width its coded bits per sample. */
static int is_library_wav(const AVFormatContext *fmt, const AVStream *st)
{
    const AVCodecParameters *par = st->codecpar;
    return strcmp(fmt->iformat->name, "wav") == 0 &&
           wav_fit_for_library(par->codec_tag, (unsigned)par->bits_per_coded_sample,
                               (unsigned)par->ch_layout.nb_channels, (unsigned)par->sample_rate) == WAV_FITS;
}

int media_probe(const char *path, struct media_info *info, char *err, size_t errlen)
{
    struct source src;
    struct stat st;
    int idx;

    info->is_library_wav = 0;
    info->seconds = -1;
    media_quiet_ffmpeg();
    if (stat(path, &st) != 0) {
        media_set_error(err, errlen, "", AVERROR(errno));
        return -1;
    }
    /* Whatever is read from a FIFO or a device here would be gone for the decoding after;
     * neither is a file the library reads, and neither has a length to tell. */
    if (!S_ISREG(st.st_mode)) return 0;
    if (media_open_source(&src, &(struct media_input){path, NULL, 0, NULL}, err, errlen) != 0) return -1;
    /* A WAV header says all there is to know. Other containers may need FFmpeg's look at
     * their first packets to find their streams or estimate their length. */
    if (strcmp(src.fmt->iformat->name, "wav") != 0 || src.fmt->nb_streams == 0)
        avformat_find_stream_info(src.fmt, NULL);
    /* no decoder is no verdict on the length, nor on what the library reads */
    idx = av_find_best_stream(src.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, NULL, 0);
    if (idx < 0) {
        media_set_message(err, errlen, "no audio stream");
        media_close_source(&src);
        return -1;
    }
    info->is_library_wav = is_library_wav(src.fmt, src.fmt->streams[idx]);
    info->seconds = media_stream_seconds(src.fmt, src.fmt->streams[idx]);
    media_close_source(&src);
    return 0;
}
