/* A small host of the library's own: loads a model, transcribes a WAV file or, without
 * one, three seconds of generated audio, and prints the JSON the library returns. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

#include "quillon.h"

int main(int argc, char **argv) {
    if (argc < 2 || argc > 3) {
        fprintf(stderr, "usage: %s MODEL [FILE.wav]\n", argv[0]);
        return 2;
    }
    if (quillon_load(argv[1]) != 0) {
        fprintf(stderr, "%s\n", quillon_last_error());
        return 1;
    }
    char *json;
    if (argc == 3) {
        json = quillon_transcribe_file(argv[2], "auto", 0);
    } else {
        /* a rising tone with a little deterministic noise */
        enum { rate = 16000, n = 3 * rate };
        static float pcm[n];
        unsigned seed = 1;
        for (int i = 0; i < n; i++) {
            seed = seed * 1103515245u + 12345u;
            double t = (double)i / rate;
            pcm[i] = (float)(0.3 * sin(2 * M_PI * (220 + 60 * t) * t) +
                             0.02 * ((double)(seed >> 16) / 32768.0 - 1.0));
        }
        json = quillon_transcribe_pcm(pcm, n, "auto", 0);
    }
    if (!json) {
        fprintf(stderr, "%s\n", quillon_last_error());
        quillon_unload();
        return 1;
    }
    puts(json);
    int failed = json[0] == '{' && json[1] == '"' && json[2] == 'e'; /* {"error":...} */
    quillon_free_string(json);
    quillon_unload();
    return failed ? 1 : 0;
}
