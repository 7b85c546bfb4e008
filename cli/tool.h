/*
 * What the tool's own files share: the run's options, one file's result, and each unit's
 * entry points. The tool alone includes it; what the server shares with the tool is in
 * hostlib/.
 */
#ifndef QUILLON_CLI_TOOL_H
#define QUILLON_CLI_TOOL_H

#include <stdio.h>

struct options {
    const char *model;
    int default_model_used;
    int no_download;  /* a model name must be pulled already */
    const char *language;
    int translate;
    unsigned formats;  /* one bit per enum render_format */
    const char *output_dir;
    int verbose;
    int quiet;
    double max_seconds;  /* the most audio of one file; 0: no limit but the library's */
    char **files;
    int n_files;
};

struct result {
    char *doc;        /* the library's result document, or NULL */
    double seconds;   /* the audio's length, -1 when unknown */
    char message[1024];  /* why there is no document */
    int library_failed;  /* whisper.cpp's lines say why; a decoding failure has none */
};

/* messages.c: the tool's own messages, whisper.cpp's log, the progress line */
extern FILE *messages;
extern int show_progress;
void print_on_one_line(const char *text, FILE *out);
void say(const char *fmt, ...);
int keep_speech_log_aside(void);
void forget_speech_log(void);
void show_speech_log(void);
double seconds_now(void);
void progress(int index, int count, const char *file, double audio_s, double took_s);

/* options.c: returns -1 when the run goes on, else the exit status */
int parse_options(int argc, char **argv, struct options *o);

/* transcribe.c: path NULL is standard input, decoded as it comes */
void transcribe_one(const struct options *o, int index, const char *path, struct result *r);

/* outputs.c */
void take_output_mode(void);
const char *output_dir_problem(const char *dir);
int claim_output_name(const struct options *o, char **stems, int index);
int write_output_files(const struct options *o, const char *file, const char *stem, const struct result *r);
int print_result(const struct options *o, const char *file, const struct result *r);

#endif
