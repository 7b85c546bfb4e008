/*
 * The default model, found from the running program's own place.
 */
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "default_model.h"

#define DEFAULT_MODEL_FROM_BINDIR "../share/quillon/ggml-quillon-digits.bin"

/* Empty until the first success, then reused by later calls; room for the longest folder plus the
   suffix. */
static char default_model[PATH_MAX + sizeof DEFAULT_MODEL_FROM_BINDIR];

const char *default_model_path(void)
{
    char exe[PATH_MAX];
    ssize_t n;
    if (default_model[0]) return default_model;
    n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    /* readlink adds no terminator, and a full buffer may hold a cut path, so that counts as
       failure; + 3 skips the "../". */
    if (n <= 0 || n >= (ssize_t)sizeof exe - 1) return DEFAULT_MODEL_FROM_BINDIR + 3;
    exe[n] = '\0';
    strrchr(exe, '/')[1] = '\0';
    snprintf(default_model, sizeof default_model, "%s%s", exe, DEFAULT_MODEL_FROM_BINDIR);
    return default_model;
}
