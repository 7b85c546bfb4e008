/*
 * Which WAV files the library decodes itself. The tool hands such a file to the library
 * as it is and decodes every other one through FFmpeg, so both must draw the line at the
 * same place: a file the tool passes on that the library then refuses would fail, and one
 * it decodes needlessly would cost a second reader's differences.
 */
#include "quillon_common.h"

#include <string.h>

enum wav_fit wav_fit_for_library(unsigned format, unsigned bits, unsigned channels, unsigned rate)
{
    int pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
    if (channels != 1) return WAV_NOT_MONO;
    if (rate != 16000) return WAV_NOT_16K;
    if (!pcm16 && !float32) return WAV_SAMPLE_FORMAT;
    return WAV_FITS;
}

/* The formats' text up to their first number is enough: no two share it, and no other
 * message of the library starts so. */
int wav_layout_refusal(const char *message)
{
    static const char *const refusals[] = {
        WAV_MSG_NOT_RIFF, WAV_MSG_NO_DATA, WAV_MSG_TRUNCATED, WAV_MSG_NOT_MONO,
        WAV_MSG_NOT_16K, WAV_MSG_SAMPLE_FORMAT, WAV_MSG_EMPTY,
    };
    size_t i;
    for (i = 0; i < sizeof refusals / sizeof refusals[0]; i++) {
        const char *number = strchr(refusals[i], '%');
        size_t fixed = number ? (size_t)(number - refusals[i]) : strlen(refusals[i]) + 1;
        if (strncmp(message, refusals[i], fixed) == 0) return 1;
    }
    return 0;
}
