/* A host that loads the library with dlopen, as plugin hosts and language runtimes do.
 *   unload_host LIBRARY MODEL dlclose   five rounds of dlopen, transcribe, dlclose (the
 *                                       model loaded each time, unloaded in every other
 *                                       round), then carries on working for a while
 *   unload_host LIBRARY MODEL exit      transcribes and returns from main with the model
 *                                       loaded and the library never closed
 * Exits 0 when all went well; a crash shows as a signal. */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

typedef int (*load_fn)(const char *);
typedef void (*unload_fn)(void);
typedef char *(*transcribe_fn)(const float *, int, const char *, int);
typedef void (*free_fn)(char *);

static float pcm[16000];

static int transcribe_once(void *lib, const char *model, int unload) {
    load_fn load = (load_fn)dlsym(lib, "quillon_load");
    unload_fn unload_model = (unload_fn)dlsym(lib, "quillon_unload");
    transcribe_fn transcribe = (transcribe_fn)dlsym(lib, "quillon_transcribe_pcm");
    free_fn free_string = (free_fn)dlsym(lib, "quillon_free_string");
    if (!load || !unload_model || !transcribe || !free_string) return fprintf(stderr, "missing symbols\n"), 0;
    if (load(model) != 0) return fprintf(stderr, "load failed\n"), 0;
    char *doc = transcribe(pcm, 16000, "en", 0);
    int ok = doc && strncmp(doc, "{\"language\":", 12) == 0;
    if (!ok) fprintf(stderr, "transcription failed: %s\n", doc ? doc : "(null)");
    free_string(doc);
    if (unload) unload_model();
    return ok;
}

/* Work after the library is gone: any thread of its left running code that was unmapped
 * would crash the process here. */
static void carry_on(void) {
    struct timespec pause = {0, 20 * 1000 * 1000};
    volatile double x = 0;
    for (int i = 0; i < 15; i++) {
        for (int j = 0; j < 200000; j++) x += sqrt((double)j);
        nanosleep(&pause, NULL);
    }
}

int main(int argc, char **argv) {
    if (argc != 4) return fprintf(stderr, "usage: unload_host LIBRARY MODEL dlclose|exit\n"), 2;
    for (int i = 0; i < 16000; i++) pcm[i] = (float)(0.3 * sin(i * 0.05));
    int rounds = strcmp(argv[3], "dlclose") == 0 ? 5 : 1;
    for (int round = 0; round < rounds; round++) {
        void *lib = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
        if (!lib) return fprintf(stderr, "%s\n", dlerror()), 1;
        if (!transcribe_once(lib, argv[2], round % 2)) return 1;
        if (rounds == 1) return 0; /* exit with the model loaded and the library open */
        if (dlclose(lib) != 0) return fprintf(stderr, "%s\n", dlerror()), 1;
        carry_on();
    }
    return 0;
}
