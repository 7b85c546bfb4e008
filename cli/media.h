/*
 * Any audio or video file's first audio stream, as the 16 kHz mono float samples the
 * library takes, through FFmpeg's libraries.
 */
#ifndef QUILLON_CLI_MEDIA_H
#define QUILLON_CLI_MEDIA_H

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

/*
 * Decodes the audio stream of `path` that ffmpeg would pick (the first, unless another
 * is marked the default or carries more), or of the `size` bytes at `data` when `path`
 * is NULL (standard input, read whole), downmixed to mono and resampled to 16 kHz float.
 * On success returns 0 and sets *samples (free() it) and *n_samples, which is 0, with
 * *samples NULL, for a stream that holds no samples. Damaged packets are skipped, as
 * ffmpeg skips them. On failure returns -1 and writes into err what was wrong: "no audio
 * stream", "cannot decode: REASON" (also when not one packet decodes), FFmpeg's own
 * reason for a file it cannot open or read, or, past the INT_MAX samples one
 * quillon_transcribe_pcm call takes, "more than 134217 s of audio, ...".
 */
int media_decode(const char *path, const uint8_t *data, size_t size,
                 float **samples, size_t *n_samples, char *err, size_t errlen);

#ifdef __cplusplus
}
#endif

#endif
