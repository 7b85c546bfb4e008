/*
 * Which WAV files the library decodes itself. The tool hands such a file to the library
 * as it is and decodes every other one through FFmpeg, so both must draw the line at the
 * same place: a file the tool passes on that the library then refuses would fail, and one
 * it decodes needlessly would cost a second reader's differences.
 */
#include "quillon_common.h"

enum wav_fit wav_fit_for_library(unsigned format, unsigned bits, unsigned channels, unsigned rate)
{
    int pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
    if (channels != 1) return WAV_NOT_MONO;
    if (rate != 16000) return WAV_NOT_16K;
    if (!pcm16 && !float32) return WAV_SAMPLE_FORMAT;
    return WAV_FITS;
}
