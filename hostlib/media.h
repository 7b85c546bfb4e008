/*
 * Any audio or video file's first audio stream, as the 16 kHz mono float samples the
 * library takes, through FFmpeg's libraries.
 */
#ifndef QUILLON_HOSTLIB_MEDIA_H
#define QUILLON_HOSTLIB_MEDIA_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct media_info {
    int is_library_wav;  /* a WAV whose format FFmpeg reports as one the library reads (src/common/wav_format.c) */
    double seconds;      /* the audio stream's length, or -1 when the container does not say */
};

/*
 * Looks at `path` without decoding it: the headers, and for a container that keeps its
 * length elsewhere FFmpeg's look at its first packets. A path that is not a regular file
 * (a FIFO, a device) is not opened, since what is read from it would be gone for the
 * decoding after: it is no library WAV, of unknown length. Returns 0, or -1 with a
 * message in err (FFmpeg's reason, or "no audio stream").
 */
int media_probe(const char *path, struct media_info *info, char *err, size_t errlen);

/* what media_decode returns */
enum media_status {
    MEDIA_OK = 0,
    MEDIA_FAILED = -1,        /* not decodable: FFmpeg's reason, "no audio stream", "cannot decode: ..." */
    MEDIA_TOO_LONG = -2,      /* more audio than max_seconds (or than one library call takes) */
    MEDIA_RATE_TOO_LOW = -3,  /* a sample rate under MEDIA_MIN_SAMPLE_RATE */
};
#define MEDIA_MIN_SAMPLE_RATE 4000

/*
 * Decodes the audio stream of `path` that ffmpeg would pick (the first, unless another
 * is marked the default or carries more), or of the `size` bytes at `data` when `path`
 * is NULL (an upload held in memory), downmixed to mono and resampled to 16 kHz float.
 *
 * On success returns MEDIA_OK and sets *samples (free() it) and *n_samples, which is 0,
 * with *samples NULL, for a stream that holds no samples. Damaged packets are skipped, as
 * ffmpeg skips them. On failure *samples is NULL, *n_samples 0, and err says what was
 * wrong (without the file's name):
 *
 *   MEDIA_FAILED        "no audio stream", "cannot decode: REASON" (also when not one
 *                       packet decodes), FFmpeg's own reason for a file it cannot open or
 *                       read, or the refusal of a format that hostlib/media-formats.txt does
 *                       not read ("hls playlists are refused: ..."): a file is decoded
 *                       from its own bytes only, never from other files it names.
 *   MEDIA_TOO_LONG      with max_seconds > 0, "longer than the limit of N s of audio" (N
 *                       as %g formats max_seconds) once more than max_seconds * 16000
 *                       samples come out; without a limit, or with one past what one
 *                       quillon_transcribe_pcm call takes (INT_MAX samples), "more than
 *                       134217 s of audio, which is more than one call can take". Audio of
 *                       exactly the limit decodes whole.
 *   MEDIA_RATE_TOO_LOW  "sample rate of N Hz is too low for speech (at least 4000 Hz)":
 *                       checked on the stream's parameters before anything is decoded,
 *                       where they state a rate, and again on every decoded frame, since a
 *                       stream may change its rate midway (one such frame refuses the whole
 *                       stream). Such audio would be stretched into hours at 16 kHz: a
 *                       31 KB WAV whose header says 1 Hz holds 8.75 hours of it.
 *
 * The limit holds while decoding, so that a small file cannot demand a large amount of
 * memory: the array reserved from the container's stated length (which may lie) is capped
 * at the limit, the array never grows past the limit plus a few dozen samples, and the
 * decoding stops at the frame whose samples pass it. max_seconds <= 0 (or NaN) means no
 * limit beyond the INT_MAX samples. A file whose container states a length past the limit
 * is not refused for that alone: only the samples that come out count.
 */
int media_decode(const char *path, const uint8_t *data, size_t size, double max_seconds,
                 float **samples, size_t *n_samples, char *err, size_t errlen);

/*
 * As media_decode, of what is read from `fd` (standard input) as it comes: the limit
 * holds while it is read, so an endless stream costs no more than the limit's samples.
 * Its first keep_limit bytes are kept, for a demuxer that goes back to them; one that
 * needs to go back further (an MP4 whose index is at its end, past keep_limit) fails
 * with MEDIA_FAILED, "standard input is read as it comes, and this file needs going back
 * past its first N MiB (...): give it as a file". A regular file is seeked as a file.
 */
#define MEDIA_STREAM_KEEP_LIMIT ((size_t)128 << 20)
int media_decode_stream(int fd, size_t keep_limit, double max_seconds, float **samples,
                        size_t *n_samples, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
