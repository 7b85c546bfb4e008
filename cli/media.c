/*
 * The tool's decoder: whatever FFmpeg can demultiplex, reduced to the 16 kHz mono float
 * samples the library takes.
 *
 * The samples go straight from the resampler into the one growing output array, so an
 * hour of audio costs one array of 230 MB and no copy per frame. When a stream already
 * is 16 kHz mono, swresample only converts the sample format, which for PCM16 is the same
 * sample / 32768 the library's own WAV reader computes, and for float a plain copy.
 *
 * A small file can stand for a great deal of audio (a header that says 1 Hz turns each
 * sample into 16,000; a codec's silent frames cost a few bytes each), so what comes out is
 * bounded while it comes out: rates too low for speech are refused before anything is
 * set up for them, and the array never grows past the caller's limit, nor past what one
 * library call takes.
 */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/avstring.h>
#include <libavutil/error.h>
#include <libavutil/log.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>

#include "media.h"
#include "media_formats.h"
#include "quillon_common.h"

#define OUTPUT_RATE 16000
#define IO_BUFFER_SIZE (64 * 1024)
/* quillon_transcribe_pcm counts samples in an int; decoding further would only fill
 * memory, which a small file can demand (a codec's silent frames cost a few bytes each).
 * A caller's max_seconds lowers this limit; either holds while decoding. */
#define MAX_SAMPLES ((size_t)INT_MAX)
/* Our own reasons to stop, in FFmpeg's error space so that they travel its return paths;
 * no FFmpeg function returns them. */
#define ERR_TOO_LONG FFERRTAG('Q', 'L', 'N', 'G')
#define ERR_RATE_TOO_LOW FFERRTAG('Q', 'R', 'A', 'T')
/* A little more room than swr_get_out_samples asks for: were its figure ever short, swr
 * would keep the rest for the next call, which loses nothing but costs a copy. */
#define CONVERT_SLACK 64
/* The most a container's stated length reserves before anything is decoded: 4.6 hours. */
#define MAX_RESERVED_AHEAD ((size_t)1 << 28)
/* A demuxer that has nothing yet says EAGAIN; one that says it for ever is stuck. */
#define MAX_READ_RETRIES 1000

/* FFmpeg's warnings about damaged frames are its own business; the tool reports only
 * whether the file could be read. */
static void quiet_ffmpeg(void)
{
    av_log_set_level(AV_LOG_QUIET);
}

static void set_error(char *err, size_t errlen, const char *prefix, int averr)
{
    char reason[AV_ERROR_MAX_STRING_SIZE];
    if (!err || errlen == 0) return;
    av_strerror(averr, reason, sizeof reason);
    snprintf(err, errlen, "%s%s", prefix, reason);
}

static void set_message(char *err, size_t errlen, const char *message)
{
    if (err && errlen) snprintf(err, errlen, "%s", message);
}

/* ------------------------------------------------------------------------- */
/* Input: a path, or bytes already in memory.                                 */
/* ------------------------------------------------------------------------- */

struct memory_input {
    const uint8_t *data;
    size_t size;
    size_t pos;
};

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

static int stream_read(void *opaque, uint8_t *buf, int buf_size)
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
static int64_t stream_seek(void *opaque, int64_t offset, int whence)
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

/* Where a source's bytes come from. */
struct media_input {
    const char *path;          /* a file, or NULL */
    const uint8_t *data;       /* else bytes in memory */
    size_t size;
    struct stream_input *stream;  /* else a descriptor read as it comes */
};

struct source {
    AVFormatContext *fmt;
    AVIOContext *io;  /* the path's, opened by FFmpeg, or ours over memory or a stream */
    int io_is_ours;
    struct memory_input mem;
};

static void close_source(struct source *s)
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
static int open_source(struct source *s, const struct media_input *in, char *err, size_t errlen)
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
            set_error(err, errlen, "", AVERROR(ENOMEM));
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
            s->io = custom_io(in->stream, stream_read, stream_seek);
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
        set_error(err, errlen, "", ret == AVERROR_EOF ? AVERROR_INVALIDDATA : ret);
        goto fail;
    }
    if (check_format(format, err, errlen) != 0) goto fail;
    if (!(s->fmt = avformat_alloc_context())) {
        set_error(err, errlen, "", AVERROR(ENOMEM));
        goto fail;
    }
    s->fmt->pb = s->io;
    s->fmt->flags |= AVFMT_FLAG_CUSTOM_IO;
    av_dict_set(&opts, "protocol_whitelist", protocols, 0);
    av_dict_set(&opts, "format_whitelist", MEDIA_READ_FORMATS, 0);
    ret = avformat_open_input(&s->fmt, url ? url : "", format, &opts);  /* frees fmt on failure */
    av_dict_free(&opts);
    if (ret < 0) {
        set_error(err, errlen, "", ret == AVERROR_EOF ? AVERROR_INVALIDDATA : ret);
        goto fail;
    }
    free(url);
    return 0;
fail:
    free(url);
    close_source(s);
    return -1;
}

/* ------------------------------------------------------------------------- */
/* Output: one float array, grown geometrically.                              */
/* ------------------------------------------------------------------------- */

struct pcm {
    float *data;
    size_t n;
    size_t cap;
    size_t limit;  /* the most samples the caller takes, at most MAX_SAMPLES */
};

/* The array never holds more than limit + CONVERT_SLACK samples: the doubling stops
 * there, so a limit of a minute costs a minute's array however long the audio is. */
static int reserve_samples(struct pcm *p, size_t more)
{
    size_t most = p->limit + CONVERT_SLACK, want, cap;
    float *bigger;
    if (p->n > most || more > most - p->n) return ERR_TOO_LONG;
    want = p->n + more;
    if (want <= p->cap) return 0;
    cap = p->cap ? p->cap : OUTPUT_RATE * 60;
    while (cap < want) cap = cap > SIZE_MAX / 2 / sizeof(float) ? want : cap * 2;
    if (cap > most) cap = most;
    bigger = realloc(p->data, cap * sizeof(float));
    if (!bigger) return AVERROR(ENOMEM);
    p->data = bigger;
    p->cap = cap;
    /* the first touch of fresh pages, not the conversion, sets the speed of filling an
     * array this large */
    advise_huge_pages(p->data, cap * sizeof(float));
    return 0;
}

/* ------------------------------------------------------------------------- */
/* Decoding and resampling.                                                   */
/* ------------------------------------------------------------------------- */

struct decoder {
    AVCodecContext *codec;
    AVFrame *frame;
    SwrContext *swr;
    /* what swr was set up for: a stream may change its rate or layout midway */
    int in_format;
    int in_rate;
    AVChannelLayout in_layout;
    struct pcm out;
    int last_error;  /* the latest damaged packet or frame, reported if nothing decodes */
    int low_rate;    /* the rate of a frame refused for it */
};

/* Converts in_count samples at in, or with in NULL lets out what swr still holds, into
 * the output array; returns how many samples came out. The room given to swr ends a few
 * samples past the limit: what would not fit stays inside swr, and once the samples
 * that came out pass the limit, the decoding stops. So a frame that passes the limit
 * costs no memory beyond it, and audio of exactly the limit, whose last frame swr may
 * overestimate, still comes out whole. */
static int convert_into_output(struct decoder *d, const uint8_t **in, int in_count)
{
    int room = swr_get_out_samples(d->swr, in_count), got, ret;
    size_t want, left;
    uint8_t *dst;
    if (d->out.n > d->out.limit) return ERR_TOO_LONG;
    if (room < 0) return room;
    left = d->out.limit + CONVERT_SLACK - d->out.n;
    want = (size_t)room + CONVERT_SLACK;
    if (want > left) want = left;
    if (want > INT_MAX) want = INT_MAX;
    if ((ret = reserve_samples(&d->out, want)) < 0) return ret;
    dst = (uint8_t *)(d->out.data + d->out.n);
    got = swr_convert(d->swr, &dst, (int)want, in, in_count);
    if (got < 0) return got;
    d->out.n += (size_t)got;
    return d->out.n > d->out.limit ? ERR_TOO_LONG : got;
}

/* The resampler keeps the last samples until it is told there are no more. */
static int drain_resampler(struct decoder *d)
{
    int got;
    while ((got = convert_into_output(d, NULL, 0)) > 0) continue;
    return got;
}

static void free_resampler(struct decoder *d)
{
    swr_free(&d->swr);
    av_channel_layout_uninit(&d->in_layout);
}

/* A single channel is mono whatever its label or order, so that no channel map or mixing
 * ever touches it: its samples are the file's. A layout FFmpeg cannot name is taken in
 * its default order for that many channels, which swresample knows how to mix down. */
static int input_layout(const AVFrame *f, AVChannelLayout *layout)
{
    int channels = f->ch_layout.nb_channels;
    if (channels <= 0) return AVERROR_INVALIDDATA;
    if (channels == 1) {
        *layout = (AVChannelLayout)AV_CHANNEL_LAYOUT_MONO;
        return 0;
    }
    if (f->ch_layout.order == AV_CHANNEL_ORDER_UNSPEC) {
        av_channel_layout_default(layout, channels);
        return 0;
    }
    return av_channel_layout_copy(layout, &f->ch_layout);
}

static int setup_resampler(struct decoder *d, const AVFrame *f)
{
    AVChannelLayout layout = {0}, mono = AV_CHANNEL_LAYOUT_MONO;
    int ret = input_layout(f, &layout);
    if (ret < 0) return ret;
    if (d->swr && d->in_format == f->format && d->in_rate == f->sample_rate &&
        av_channel_layout_compare(&d->in_layout, &layout) == 0) {
        av_channel_layout_uninit(&layout);
        return 0;
    }
    if (d->swr) {
        /* the samples still inside belong to the old rate; let them out first */
        ret = drain_resampler(d);
        free_resampler(d);
        if (ret < 0) {
            av_channel_layout_uninit(&layout);
            return ret;
        }
    }
    ret = swr_alloc_set_opts2(&d->swr, &mono, AV_SAMPLE_FMT_FLT, OUTPUT_RATE, &layout, f->format,
                              f->sample_rate, 0, NULL);
    if (ret >= 0) ret = swr_init(d->swr);
    if (ret < 0) {
        swr_free(&d->swr);
        av_channel_layout_uninit(&layout);
        return ret;
    }
    d->in_format = f->format;
    d->in_rate = f->sample_rate;
    d->in_layout = layout;
    return 0;
}

/* Errors that end the decoding; anything else is a damaged frame to skip. */
static int is_fatal(int ret)
{
    return ret == AVERROR(ENOMEM) || ret == ERR_TOO_LONG || ret == ERR_RATE_TOO_LOW;
}

static int is_rate_too_low(int rate)
{
    return rate > 0 && rate < MEDIA_MIN_SAMPLE_RATE;
}

/* A frame's rate is checked before anything is set up for it: the stream's parameters
 * may not say it, and a stream may change its rate midway. A frame of no rate at all is
 * a damaged one, which swr refuses. */
static int take_frame(struct decoder *d)
{
    AVFrame *f = d->frame;
    int ret;
    if (is_rate_too_low(f->sample_rate)) {
        d->low_rate = f->sample_rate;
        return ERR_RATE_TOO_LOW;
    }
    if (f->nb_samples <= 0) return 0;
    if ((ret = setup_resampler(d, f)) < 0) return ret;
    ret = convert_into_output(d, (const uint8_t **)f->extended_data, f->nb_samples);
    return ret < 0 ? ret : 0;
}

/* Takes every frame the decoder has ready. After a damaged frame the decoder gives the
 * rest with the next packet, if it can: asking again at once could return the same
 * error for ever. */
static int receive_frames(struct decoder *d)
{
    for (;;) {
        int ret = avcodec_receive_frame(d->codec, d->frame);
        if (ret == AVERROR(EAGAIN) || ret == AVERROR_EOF) return 0;
        if (ret < 0) {
            if (is_fatal(ret)) return ret;
            d->last_error = ret;
            return 0;
        }
        ret = take_frame(d);
        av_frame_unref(d->frame);
        if (ret < 0) {
            if (is_fatal(ret)) return ret;
            d->last_error = ret;
        }
    }
}

/* Sends one packet, or NULL for the end, and takes what it yields. A packet the decoder
 * refuses is skipped, as ffmpeg skips it. */
static int decode_packet(struct decoder *d, const AVPacket *pkt)
{
    int ret = avcodec_send_packet(d->codec, pkt);
    if (ret == AVERROR(EAGAIN)) {
        /* frames left behind by a damaged one must come out before it takes more */
        if ((ret = receive_frames(d)) < 0) return ret;
        ret = avcodec_send_packet(d->codec, pkt);
    }
    if (ret < 0 && ret != AVERROR_EOF) {
        if (is_fatal(ret)) return ret;
        d->last_error = ret;
    }
    return receive_frames(d);
}

static int open_decoder(struct decoder *d, const AVStream *st, const AVCodec *codec)
{
    int ret;
    d->codec = avcodec_alloc_context3(codec);
    d->frame = av_frame_alloc();
    if (!d->codec || !d->frame) return AVERROR(ENOMEM);
    if ((ret = avcodec_parameters_to_context(d->codec, st->codecpar)) < 0) return ret;
    d->codec->pkt_timebase = st->time_base;
    return avcodec_open2(d->codec, codec, NULL);
}

static void close_decoder(struct decoder *d)
{
    free_resampler(d);
    av_frame_free(&d->frame);
    avcodec_free_context(&d->codec);
    free(d->out.data);
    d->out.data = NULL;
}

/* The container's own length for the stream, in seconds, or -1. */
static double stream_seconds(const AVFormatContext *fmt, const AVStream *st)
{
    if (st->duration > 0 && st->time_base.num > 0 && st->time_base.den > 0)
        return (double)st->duration * st->time_base.num / st->time_base.den;
    if (fmt->duration > 0) return (double)fmt->duration / AV_TIME_BASE;
    return -1;
}

/* Sized from the container's length, where it is plausible, so that an hour is not
 * reached through a dozen reallocations; a lying header costs at most untouched pages,
 * and never more than the limit's worth of them. */
static void reserve_for_length(struct decoder *d, double seconds)
{
    double samples = seconds * OUTPUT_RATE + OUTPUT_RATE, most = (double)(d->out.limit + CONVERT_SLACK);
    if (!(seconds > 0)) return;
    if (samples > most) samples = most;
    if (samples < (double)MAX_RESERVED_AHEAD) reserve_samples(&d->out, (size_t)samples);
}

static void set_low_rate(char *err, size_t errlen, int rate)
{
    if (err && errlen)
        snprintf(err, errlen, "sample rate of %d Hz is too low for speech (at least %d Hz)", rate,
                 MEDIA_MIN_SAMPLE_RATE);
}

/* The most samples max_seconds allows. A limit as written, such as 1.69 s, is met by
 * audio of exactly that length whatever the rounding of max_seconds * 16000. */
static size_t sample_limit(double max_seconds)
{
    double n = max_seconds * OUTPUT_RATE + 1e-6;
    return max_seconds > 0 && n < (double)MAX_SAMPLES ? (size_t)n : MAX_SAMPLES;
}

static int find_audio_stream(AVFormatContext *fmt, const AVCodec **codec, char *err, size_t errlen)
{
    int idx = av_find_best_stream(fmt, AVMEDIA_TYPE_AUDIO, -1, -1, codec, 0);
    if (idx == AVERROR_STREAM_NOT_FOUND) {
        set_message(err, errlen, "no audio stream");
        return -1;
    }
    if (idx < 0) {
        set_error(err, errlen, "cannot decode: ", idx);
        return -1;
    }
    return idx;
}

static int decode_input(const struct media_input *in, double max_seconds, float **samples,
                        size_t *n_samples, char *err, size_t errlen)
{
    struct source src;
    struct decoder d;
    const AVCodec *codec = NULL;
    AVPacket *pkt = NULL;
    unsigned i;
    int idx, ret, retries = 0, status = MEDIA_FAILED, rate;

    *samples = NULL;
    *n_samples = 0;
    quiet_ffmpeg();
    if (open_source(&src, in, err, errlen) != 0) return MEDIA_FAILED;
    /* a failure here is no verdict: FFmpeg then decodes with what the headers said */
    avformat_find_stream_info(src.fmt, NULL);
    if ((idx = find_audio_stream(src.fmt, &codec, err, errlen)) < 0) {
        close_source(&src);
        return MEDIA_FAILED;
    }
    /* where the headers state the rate, a rate too low is refused before any decoding */
    rate = src.fmt->streams[idx]->codecpar->sample_rate;
    if (is_rate_too_low(rate)) {
        set_low_rate(err, errlen, rate);
        close_source(&src);
        return MEDIA_RATE_TOO_LOW;
    }
    for (i = 0; i < src.fmt->nb_streams; i++)
        if ((int)i != idx) src.fmt->streams[i]->discard = AVDISCARD_ALL;

    memset(&d, 0, sizeof d);
    d.out.limit = sample_limit(max_seconds);
    ret = open_decoder(&d, src.fmt->streams[idx], codec);
    if (ret >= 0) ret = (pkt = av_packet_alloc()) ? 0 : AVERROR(ENOMEM);
    if (ret < 0) {
        set_error(err, errlen, "cannot decode: ", ret);
        goto done;
    }
    reserve_for_length(&d, stream_seconds(src.fmt, src.fmt->streams[idx]));

    /* A read error ends the input as the end of the file would: a truncated download
     * still gives what it holds, as it does with ffmpeg. */
    for (;;) {
        int got = av_read_frame(src.fmt, pkt);
        if (got == AVERROR(EAGAIN) && ++retries < MAX_READ_RETRIES) continue;
        if (got < 0) break;
        retries = 0;
        ret = pkt->stream_index == idx ? decode_packet(&d, pkt) : 0;
        av_packet_unref(pkt);
        if (ret < 0) break;
    }
    if (ret >= 0) ret = decode_packet(&d, NULL);
    if (ret >= 0 && d.swr) ret = drain_resampler(&d);

    if (ret == ERR_TOO_LONG) {
        char too_long[96];
        if (d.out.limit < MAX_SAMPLES)
            snprintf(too_long, sizeof too_long, "longer than the limit of %g s of audio", max_seconds);
        else
            snprintf(too_long, sizeof too_long, "more than %zu s of audio, which is more than one call can take",
                     MAX_SAMPLES / OUTPUT_RATE);
        set_message(err, errlen, too_long);
        status = MEDIA_TOO_LONG;
    } else if (ret == ERR_RATE_TOO_LOW) {
        set_low_rate(err, errlen, d.low_rate);
        status = MEDIA_RATE_TOO_LOW;
    } else if (ret < 0) {
        set_error(err, errlen, "cannot decode: ", ret);
    } else if (d.out.n == 0 && d.last_error < 0) {
        set_error(err, errlen, "cannot decode: ", d.last_error);
        ret = d.last_error;
    } else {
        /* give back what the length estimate or the doubling reserved beyond the end */
        if (d.out.n == 0) {
            free(d.out.data);
            d.out.data = NULL;
        } else if (d.out.n < d.out.cap) {
            float *fit = realloc(d.out.data, d.out.n * sizeof(float));
            if (fit) d.out.data = fit;
        }
        *samples = d.out.data;
        *n_samples = d.out.n;
        d.out.data = NULL;
        status = MEDIA_OK;
    }
done:
    av_packet_free(&pkt);
    close_decoder(&d);
    close_source(&src);
    return status;
}

int media_decode(const char *path, const uint8_t *data, size_t size, double max_seconds,
                 float **samples, size_t *n_samples, char *err, size_t errlen)
{
    struct media_input in = {path, data, size, NULL};
    return decode_input(&in, max_seconds, samples, n_samples, err, errlen);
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
    status = decode_input(&in, max_seconds, samples, n_samples, err, errlen);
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
    quiet_ffmpeg();
    if (stat(path, &st) != 0) {
        set_error(err, errlen, "", AVERROR(errno));
        return -1;
    }
    /* Whatever is read from a FIFO or a device here would be gone for the decoding after;
     * neither is a file the library reads, and neither has a length to tell. */
    if (!S_ISREG(st.st_mode)) return 0;
    if (open_source(&src, &(struct media_input){path, NULL, 0, NULL}, err, errlen) != 0) return -1;
    /* A WAV header says all there is to know. Other containers may need FFmpeg's look at
     * their first packets to find their streams or estimate their length. */
    if (strcmp(src.fmt->iformat->name, "wav") != 0 || src.fmt->nb_streams == 0)
        avformat_find_stream_info(src.fmt, NULL);
    /* no decoder is no verdict on the length, nor on what the library reads */
    idx = av_find_best_stream(src.fmt, AVMEDIA_TYPE_AUDIO, -1, -1, NULL, 0);
    if (idx < 0) {
        set_message(err, errlen, "no audio stream");
        close_source(&src);
        return -1;
    }
    info->is_library_wav = is_library_wav(src.fmt, src.fmt->streams[idx]);
    info->seconds = stream_seconds(src.fmt, src.fmt->streams[idx]);
    close_source(&src);
    return 0;
}
