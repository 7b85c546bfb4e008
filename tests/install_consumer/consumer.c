/* Built against an installed Quillon, through pkg-config or find_package(quillon). */
#include <stdio.h>
#include <string.h>

#include <quillon.h>

/* Loads the model given as the sole argument, transcribes 16000 zero samples and exits 0 only if
   the resulting JSON opens with English as its language. */
int main(int argc, char **argv) {
    if (argc != 2) return 2;
    if (quillon_load(argv[1]) != 0) {
        fprintf(stderr, "%s\n", quillon_last_error());
        return 1;
    }
    static float pcm[16000];
    char *json = quillon_transcribe_pcm(pcm, 16000, "en", 0);
    /* The 21 characters stop before the literal's terminator, so whatever follows the language may
       vary; a null result makes ok 0. */
    int ok = json && strncmp(json, "{\"language\":\"english\"", 21) == 0;
    printf("quillon %s: %s\n", quillon_version(), json ? json : quillon_last_error());
    quillon_free_string(json);
    quillon_unload();
    return ok ? 0 : 1;
}
