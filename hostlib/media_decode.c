/*
 * The hosts' decoder: whatever FFmpeg can demultiplex, reduced to the 16 kHz mono float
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
 *
 * Opening the input is media_source.c's, standard input's reader media_stdin.c's; this
 * unit decodes and resamples whatever they opened.
 */
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/mem.h>
#include <libswresample/swresample.h>

#include "media.h"
#include "media_internal.h"
#include "quillon_common.h"

#define OUTPUT_RATE 16000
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
        media_set_message(err, errlen, "no audio stream");
        return -1;
    }
    if (idx < 0) {
        media_set_error(err, errlen, "cannot decode: ", idx);
        return -1;
    }
    return idx;
}

int media_decode_input(const struct media_input *in, double max_seconds, float **samples,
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
    media_quiet_ffmpeg();
    if (media_open_source(&src, in, err, errlen) != 0) return MEDIA_FAILED;
    /* a failure here is no verdict: FFmpeg then decodes with what the headers said */
    avformat_find_stream_info(src.fmt, NULL);
    if ((idx = find_audio_stream(src.fmt, &codec, err, errlen)) < 0) {
        media_close_source(&src);
        return MEDIA_FAILED;
    }
    /* where the headers state the rate, a rate too low is refused before any decoding */
    rate = src.fmt->streams[idx]->codecpar->sample_rate;
    if (is_rate_too_low(rate)) {
        set_low_rate(err, errlen, rate);
        media_close_source(&src);
        return MEDIA_RATE_TOO_LOW;
    }
    for (i = 0; i < src.fmt->nb_streams; i++)
        if ((int)i != idx) src.fmt->streams[i]->discard = AVDISCARD_ALL;

    memset(&d, 0, sizeof d);
    d.out.limit = sample_limit(max_seconds);
    ret = open_decoder(&d, src.fmt->streams[idx], codec);
    if (ret >= 0) ret = (pkt = av_packet_alloc()) ? 0 : AVERROR(ENOMEM);
    if (ret < 0) {
        media_set_error(err, errlen, "cannot decode: ", ret);
        goto done;
    }
    reserve_for_length(&d, media_stream_seconds(src.fmt, src.fmt->streams[idx]));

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
        media_set_message(err, errlen, too_long);
        status = MEDIA_TOO_LONG;
    } else if (ret == ERR_RATE_TOO_LOW) {
        set_low_rate(err, errlen, d.low_rate);
        status = MEDIA_RATE_TOO_LOW;
    } else if (ret < 0) {
        media_set_error(err, errlen, "cannot decode: ", ret);
    } else if (d.out.n == 0 && d.last_error < 0) {
        media_set_error(err, errlen, "cannot decode: ", d.last_error);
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
    media_close_source(&src);
    return status;
}

int media_decode(const char *path, const uint8_t *data, size_t size, double max_seconds,
                 float **samples, size_t *n_samples, char *err, size_t errlen)
{
    struct media_input in = {path, data, size, NULL};
    return media_decode_input(&in, max_seconds, samples, n_samples, err, errlen);
}
