/*
 * quillon — transcribes media files through libquillon.
 *
 * One model load serves every file of a run. A WAV that the library reads itself goes to
 * quillon_transcribe_file; anything else (any rate, any channel count, MP3, AAC, FLAC,
 * Ogg, video files, standard input) is decoded by FFmpeg's libraries to 16 kHz mono
 * floats for quillon_transcribe_pcm. The documents come back as JSON, plain text or
 * subtitles, on standard output or as one file per input and format.
 *
 * This file holds the run over the files; its parts are beside it, declared in tool.h.
 */
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "model_name.h"
#include "quillon.h"
#include "render.h"
#include "tool.h"

/* ------------------------------------------------------------------------- */
/* Inputs.                                                                    */
/* ------------------------------------------------------------------------- */

/* Refuses what cannot be read before the model is loaded, so a typo costs nothing. */
static const char *input_problem(const char *path)
{
    struct stat st;
    if (strcmp(path, "-") == 0) return NULL;
    if (stat(path, &st) != 0) return strerror(errno);
    if (S_ISDIR(st.st_mode)) return "is a directory";
    if (access(path, R_OK) != 0) return strerror(errno);
    return NULL;
}

/* ------------------------------------------------------------------------- */
/* The run.                                                                   */
/* ------------------------------------------------------------------------- */

static void report_failure(const struct options *o, const char *file, const char *message)
{
    say("%s: %s", file, message);
    if (!o->output_dir && o->n_files > 1 && (o->formats & (1u << RENDER_JSON)))
        render_json_line(file, NULL, 0, message, stdout);
}

int main(int argc, char **argv)
{
    struct options o;
    const char **problems;
    char **stems, *named_model = NULL;
    int rc, i, ready = 0, failed = 0;

    messages = stderr;
    take_output_mode();
    if ((rc = parse_options(argc, argv, &o)) >= 0) return rc;
    show_progress = !o.quiet && isatty(STDERR_FILENO);
    if (!o.verbose && keep_speech_log_aside() != 0) say("cannot keep whisper.cpp's log aside; it follows");

    problems = calloc((size_t)o.n_files, sizeof *problems);
    stems = calloc((size_t)o.n_files, sizeof *stems);
    if (!problems || !stems) {
        say("out of memory");
        return 1;
    }
    for (i = 0; i < o.n_files; i++) {
        if ((problems[i] = input_problem(o.files[i])) != NULL) {
            say("%s: %s", o.files[i], problems[i]);
            failed = 1;
        } else {
            ready++;
        }
    }
    if (o.output_dir && ready) {
        const char *problem = output_dir_problem(o.output_dir);
        if (problem) {
            say("%s: %s", o.output_dir, problem);
            return 1;
        }
        for (i = 0; i < o.n_files; i++) {
            if (!problems[i] && claim_output_name(&o, stems, i) != 0) {
                problems[i] = "its output cannot be written";
                failed = 1;
                ready--;
            }
        }
    }
    if (!ready) return 1;

    /* after the inputs' checks, so that a typo in a file's name costs no download */
    if (is_model_name(o.model)) {
        char why[1024];
        if (!(named_model = model_name_path(o.model, !o.no_download, fileno(messages), why, sizeof why))) {
            say("%s", why);
            return 1;
        }
        o.model = named_model;
    }
    forget_speech_log();
    if (quillon_load(o.model) != 0) {
        say("%s", quillon_last_error());
        show_speech_log();
        if (o.default_model_used)
            say("that is the default model, expected beside the tool's installation; "
                "choose one with --model PATH or QUILLON_MODEL");
        return 1;
    }
    forget_speech_log();

    for (i = 0; i < o.n_files; i++) {
        const char *file = o.files[i];
        int from_stdin = strcmp(file, "-") == 0;
        struct result r;
        double t0;
        if (problems[i]) {
            /* said already; the JSON lines still follow the order of the inputs */
            if (!o.output_dir && o.n_files > 1 && (o.formats & (1u << RENDER_JSON)))
                render_json_line(file, NULL, 0, problems[i], stdout);
            continue;
        }
        t0 = seconds_now();
        transcribe_one(&o, i, from_stdin ? NULL : file, &r);
        if (r.message[0]) {
            if (show_progress) fputs("\r\033[K", messages);
            report_failure(&o, file, r.message);
            if (r.library_failed) show_speech_log();
            failed = 1;
            continue;
        }
        progress(i, o.n_files, file, r.seconds, seconds_now() - t0);
        if (o.output_dir ? write_output_files(&o, file, stems[i], &r) != 0 : print_result(&o, file, &r) != 0)
            failed = 1;
        quillon_free_string(r.doc);
        fflush(stdout);
    }
    quillon_unload();
    free(named_model);
    for (i = 0; i < o.n_files; i++) free(stems[i]);
    free(stems);
    free(problems);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        say("standard output: %s", strerror(errno));
        failed = 1;
    }
    return failed ? 1 : 0;
}
