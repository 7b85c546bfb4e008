/*
 * A model given by name (tiny, base.en, small-q5_1) rather than by path, for the tool and
 * the server: which arguments are names, and the file a name stands for, as the
 * quillon-models command of the Python package pulls, checks and prints it.
 */
#ifndef QUILLON_HOSTLIB_MODEL_NAME_H
#define QUILLON_HOSTLIB_MODEL_NAME_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/*
 * 1 when model is a name: not empty, no '/', not ending in ".bin", and not an existing
 * regular file (a model file in the current folder keeps being read as it always was).
 * Anything else is a path.
 */
int is_model_name(const char *model);

/*
 * The absolute path of the checked model file that name stands for, from
 * `quillon-models path [--no-download] NAME`, run without a shell: beside the running
 * program first, else on PATH. Its standard error goes to errors_fd, so that the hub
 * client's progress and its own messages show; its standard input is /dev/null.
 * Returns a malloc'd path to free, or NULL with why (one line, no final full stop)
 * saying what went wrong.
 */
char *model_name_path(const char *name, int download, int errors_fd, char *why, size_t why_size);

#ifdef __cplusplus
}
#endif

#endif
