/*
 * Binds a shared library's functions at run time and forwards calls to them. qdl_open fills the
 * static table api by symbol name, and the other qdl_ functions are bare calls through its
 * pointers, with no check of their own. So qdl_open must have returned NULL before any of them is
 * called.
 */
#include "quillon_dl.h"

#include <dlfcn.h>
#include <stddef.h>

static struct {
    int (*load)(const char *);
    void (*unload)(void);
    const char *(*last_error)(void);
    const char *(*version)(void);
    void (*free_string)(char *);
    char *(*transcribe_pcm)(const float *, int, const char *, int);
    char *(*transcribe_file)(const char *, const char *, int);
} api;

/* One symbol into *slot; the library stays open for the life of the process. */
static int found(void *handle, const char *name, void **slot) {
    *slot = dlsym(handle, name);
    return *slot != NULL;
}

const char *qdl_open(const char *file, int *missing_symbol) {
    *missing_symbol = 0;
    /* RTLD_NOW resolves the library's undefined functions here, so a missing one fails the open
       and not some later call. */
    void *handle = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    if (!handle)
        return dlerror();
    /* The chain stops at the first name not found, so the dlerror read below is about that one. */
    if (!found(handle, "quillon_load", (void **)&api.load) ||
        !found(handle, "quillon_unload", (void **)&api.unload) ||
        !found(handle, "quillon_last_error", (void **)&api.last_error) ||
        !found(handle, "quillon_version", (void **)&api.version) ||
        !found(handle, "quillon_free_string", (void **)&api.free_string) ||
        !found(handle, "quillon_transcribe_pcm", (void **)&api.transcribe_pcm) ||
        !found(handle, "quillon_transcribe_file", (void **)&api.transcribe_file)) {
        /* Fetched before dlclose, which may replace the pending error. */
        const char *why = dlerror();
        *missing_symbol = 1;
        dlclose(handle);
        return why ? why : "a function is missing";
    }
    return NULL;
}

int qdl_load(const char *model_path) { return api.load(model_path); }
void qdl_unload(void) { api.unload(); }
const char *qdl_last_error(void) { return api.last_error(); }
const char *qdl_version(void) { return api.version(); }
void qdl_free_string(char *s) { api.free_string(s); }

char *qdl_transcribe_pcm(const float *pcm, int n_samples, const char *language, int translate) {
    return api.transcribe_pcm(pcm, n_samples, language, translate);
}

char *qdl_transcribe_file(const char *wav_path, const char *language, int translate) {
    return api.transcribe_file(wav_path, language, translate);
}
