// The samples a transcription takes: finite, and within [-1, 1].
//
// whisper.cpp scales its log-mel spectrogram by the loudest value of the whole audio and
// keeps 80 dB below it. One sample of 1e8 puts everything else under that floor, so the
// model hears silence everywhere and writes one word over and over; one NaN or infinity
// makes the whole spectrogram NaN. A sample that is not finite is no sound at all, and the
// call is refused with its place; a finite one beyond full scale is what a decoder's
// overshoot or a mixing mistake gives, and is clipped as a sound card would.

#include "quillon_internal.h"

#include <whisper.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

// False for NaN as well, so one comparison finds every sample that needs a second look.
static bool within_full_scale(float x) {
    return std::fabs(x) <= 1.0f;
}

// The first sample outside [-1, 1] or not finite, or n. Blocks without an early exit
// let the compiler compare many samples at once: this one read of the samples is all
// that audio within range costs.
static size_t first_beyond_full_scale(const float *pcm, size_t n) {
    const size_t block = 1024;
    for (size_t start = 0; start < n; start += block) {
        size_t end = std::min(n, start + block);
        bool all_within = true;
        for (size_t i = start; i < end; i++) all_within &= within_full_scale(pcm[i]);
        if (all_within) continue;
        while (within_full_scale(pcm[start])) start++;
        return start;
    }
    return n;
}

static const char *name_of_not_finite(float x) {
    if (std::isnan(x)) return "nan";
    return x > 0 ? "+inf" : "-inf";
}

int check_samples(const float *pcm, size_t n, size_t *first_to_clip, char msg[SAMPLE_MSG_SIZE]) {
    size_t first = first_beyond_full_scale(pcm, n);
    for (size_t i = first; i < n; i++) {
        if (std::isfinite(pcm[i])) continue;
        // the millisecond the sample falls in, so that the last one of a second is not at 1.000 s
        size_t ms = i * 1000 / WHISPER_SAMPLE_RATE;
        snprintf(msg, SAMPLE_MSG_SIZE, "sample %zu (at %zu.%03zu s) is not a finite number (%s)", i, ms / 1000,
                 ms % 1000, name_of_not_finite(pcm[i]));
        return -1;
    }
    *first_to_clip = first;
    return 0;
}

void clip_samples(const float *in, float *out, size_t from, size_t n) {
    for (size_t i = from; i < n; i++) out[i] = std::clamp(in[i], -1.0f, 1.0f);
}
