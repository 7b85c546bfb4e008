/* The library's seven functions, reached through dlopen so that nothing links against
 * libquillon at build time and QUILLON_LIBRARY can name any copy of it. */
#ifndef QUILLON_DL_H
#define QUILLON_DL_H

/* Opens file and finds the functions: NULL on success, else dlerror's text (copy it at once). */
const char *qdl_open(const char *file, int *missing_symbol);

int qdl_load(const char *model_path);
void qdl_unload(void);
const char *qdl_last_error(void);
const char *qdl_version(void);
void qdl_free_string(char *s);
char *qdl_transcribe_pcm(const float *pcm, int n_samples, const char *language, int translate);
char *qdl_transcribe_file(const char *wav_path, const char *language, int translate);

#endif
