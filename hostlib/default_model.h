/*
 * Where the tool and the server find the model they load when none is named.
 */
#ifndef QUILLON_HOSTLIB_DEFAULT_MODEL_H
#define QUILLON_HOSTLIB_DEFAULT_MODEL_H

#ifdef __cplusplus
extern "C" {
#endif

/*
 * BINDIR/../share/quillon/ggml-quillon-digits.bin, BINDIR being the folder of the running
 * program, so that a tree moved or installed under any prefix keeps finding its model.
 * Static text; the relative path alone when the program's own place cannot be read.
 */
const char *default_model_path(void);

#ifdef __cplusplus
}
#endif

#endif
