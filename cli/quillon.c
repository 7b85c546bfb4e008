/*
 * quillon — transcribes media files through libquillon.
 *
 * One model load serves every file of a run. A WAV that the library reads itself goes to
 * quillon_transcribe_file; anything else (any rate, any channel count, MP3, AAC, FLAC,
 * Ogg, video files, standard input) is decoded by FFmpeg's libraries to 16 kHz mono
 * floats for quillon_transcribe_pcm. The documents come back as JSON, plain text or
 * subtitles, on standard output or as one file per input and format.
 */
#include <errno.h>
#include <getopt.h>
#include <limits.h>
#include <math.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <yyjson.h>

#include "default_model.h"
#include "media.h"
#include "quillon.h"
#include "quillon_common.h"
#include "render.h"

#define SAMPLE_RATE 16000

/* ------------------------------------------------------------------------- */
/* Messages.                                                                  */
/* ------------------------------------------------------------------------- */

/* The tool's own messages always reach the real standard error, even while whisper.cpp's
 * log (which goes to file descriptor 2) is kept aside. */
static FILE *messages;
/* where whisper.cpp's log goes unless --verbose: a scratch file, emptied before each call
 * and shown after a failed one, because its lines say why */
static FILE *speech_log;

/* Text that may hold a file name, on one line: the backslash and control characters as C
 * writes them in a string, so that a name holding a line feed cannot pass for two lines,
 * nor one holding terminal escapes set the title or clear the screen. */
static void print_on_one_line(const char *text, FILE *out)
{
    const unsigned char *p;
    for (p = (const unsigned char *)text; *p; p++) {
        switch (*p) {
        case '\\': fputs("\\\\", out); break;
        case '\n': fputs("\\n", out); break;
        case '\r': fputs("\\r", out); break;
        case '\t': fputs("\\t", out); break;
        default:
            if (*p < 0x20 || *p == 0x7f)
                fprintf(out, "\\x%02x", *p);
            else
                fputc(*p, out);
        }
    }
}

/* One line of the tool's own, "quillon: TEXT". The names it quotes are the user's files,
 * so the whole text goes through print_on_one_line, a name inside a reason too. */
static void say(const char *fmt, ...)
{
    char small[1024], *text = small;
    va_list ap, again;
    int n;
    va_start(ap, fmt);
    va_copy(again, ap);
    n = vsnprintf(small, sizeof small, fmt, ap);
    /* a path near PATH_MAX, quoted twice, needs more; out of memory, it is cut */
    if (n >= (int)sizeof small && !(text = malloc((size_t)n + 1))) text = small;
    if (text != small) vsnprintf(text, (size_t)n + 1, fmt, again);
    va_end(again);
    va_end(ap);
    fputs("quillon: ", messages);
    print_on_one_line(n < 0 ? fmt : text, messages);
    fputc('\n', messages);
    fflush(messages);
    if (text != small) free(text);
}

static int keep_speech_log_aside(void)
{
    int real_stderr;
    fflush(stderr);
    speech_log = tmpfile();
    real_stderr = dup(STDERR_FILENO);
    if (!speech_log || real_stderr < 0 || !(messages = fdopen(real_stderr, "w"))) {
        messages = stderr;
        return -1;
    }
    return dup2(fileno(speech_log), STDERR_FILENO) < 0 ? -1 : 0;
}

static void forget_speech_log(void)
{
    if (!speech_log) return;
    fflush(stderr);
    if (ftruncate(fileno(speech_log), 0) == 0) rewind(speech_log);
}

static void show_speech_log(void)
{
    char line[4096];
    if (!speech_log) return;
    fflush(stderr);
    rewind(speech_log);
    while (fgets(line, sizeof line, speech_log)) fputs(line, messages);
    fflush(messages);
    forget_speech_log();
}

/* ------------------------------------------------------------------------- */
/* Options.                                                                   */
/* ------------------------------------------------------------------------- */

struct options {
    const char *model;
    int default_model_used;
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

static void usage(FILE *out)
{
    fprintf(out,
            "usage: quillon [OPTION]... FILE...\n"
            "       quillon --help | --version\n"
            "Transcribes each FILE (any audio or video file FFmpeg reads, from its own bytes only:\n"
            "no playlists; - for standard input, decoded as it comes) with one whisper.cpp model.\n"
            "\n"
            "  -m, --model PATH       whisper.cpp model (default: $QUILLON_MODEL, else\n"
            "                         %s)\n"
            "  -l, --language CODE    spoken language, e.g. en, or auto (default: auto)\n"
            "      --translate        translate the speech into English\n"
            "  -f, --format LIST      json (default), text, srt or vtt; several, comma-separated,\n"
            "                         with --output-dir\n"
            "  -o, --output-dir DIR   write DIR/NAME.EXT for each FILE and format (NAME: the file's\n"
            "                         name without its extension; stdin for -) instead of printing;\n"
            "                         DIR and the folders above it are made when missing\n"
            "  -t, --threads N        threads of each transcription (sets QUILLON_THREADS)\n"
            "      --max-audio-seconds S\n"
            "                         fail a file that holds more than S seconds of audio,\n"
            "                         before its memory is taken (default: no limit)\n"
            "  -q, --quiet            no progress lines on a terminal\n"
            "  -v, --verbose          show whisper.cpp's log (by default shown only when a call fails)\n"
            "  -h, --help             this text\n"
            "  -V, --version          the library's version\n"
            "\n"
            "With several files, json prints one line per file, {\"file\":FILE,...the document...}\n"
            "or {\"file\":FILE,\"error\":MESSAGE}, and text prints FILE: TEXT; subtitles of several\n"
            "files need --output-dir. Exit status: 0 when every file worked, 1 when any failed\n"
            "(the others are still done), 2 for a usage error.\n",
            default_model_path());
}

/* an unknown option may be a file name that a wildcard expanded */
static int usage_error(const char *fmt, const char *arg)
{
    say(fmt, arg);
    fputs("Try 'quillon --help'.\n", messages);
    return 2;
}

static int parse_formats(const char *list, unsigned *formats)
{
    char name[16];
    const char *p = list;
    *formats = 0;
    while (*p) {
        size_t n = strcspn(p, ",");
        int fmt;
        if (n == 0 || n >= sizeof name) return -1;
        memcpy(name, p, n);
        name[n] = '\0';
        if ((fmt = render_format_from_name(name)) < 0) return -1;
        *formats |= 1u << fmt;
        p += n;
        if (*p == ',' && *++p == '\0') return -1;
    }
    return *formats ? 0 : -1;
}

/* A positive, finite number of seconds, such as 600 or 1.5. */
static int parse_seconds(const char *s, double *seconds)
{
    char *end;
    double v;
    errno = 0;
    v = strtod(s, &end);
    if (errno || end == s || *end || !isfinite(v) || !(v > 0)) return -1;
    *seconds = v;
    return 0;
}

static int parse_threads(const char *s)
{
    char *end;
    long n;
    errno = 0;
    n = strtol(s, &end, 10);
    if (errno || end == s || *end || n < 1 || n > 4096) return -1;
    return setenv("QUILLON_THREADS", s, 1);
}

/* Returns -1 when the run goes on, else the exit status. */
static int parse_options(int argc, char **argv, struct options *o)
{
    enum { OPT_TRANSLATE = 256, OPT_MAX_AUDIO_SECONDS };
    static const struct option longs[] = {
        {"model", required_argument, NULL, 'm'},
        {"language", required_argument, NULL, 'l'},
        {"translate", no_argument, NULL, OPT_TRANSLATE},
        {"format", required_argument, NULL, 'f'},
        {"output-dir", required_argument, NULL, 'o'},
        {"threads", required_argument, NULL, 't'},
        {"max-audio-seconds", required_argument, NULL, OPT_MAX_AUDIO_SECONDS},
        {"quiet", no_argument, NULL, 'q'},
        {"verbose", no_argument, NULL, 'v'},
        {"help", no_argument, NULL, 'h'},
        {"version", no_argument, NULL, 'V'},
        {NULL, 0, NULL, 0},
    };
    const char *env_model = getenv("QUILLON_MODEL");
    int c, stdin_count = 0, i;

    memset(o, 0, sizeof *o);
    o->language = "auto";
    o->formats = 1u << RENDER_JSON;
    if (env_model && *env_model) o->model = env_model;

    opterr = 0;  /* our own words for a bad option */
    while ((c = getopt_long(argc, argv, ":m:l:f:o:t:qvhV", longs, NULL)) != -1) {
        switch (c) {
        case 'm': o->model = optarg; break;
        case 'l': o->language = optarg; break;
        case OPT_TRANSLATE: o->translate = 1; break;
        case 'f':
            if (parse_formats(optarg, &o->formats) != 0) return usage_error("unknown format: %s", optarg);
            break;
        case 'o': o->output_dir = optarg; break;
        case 't':
            if (parse_threads(optarg) != 0)
                return usage_error("--threads takes a whole number from 1 to 4096, not '%s'", optarg);
            break;
        case OPT_MAX_AUDIO_SECONDS:
            if (parse_seconds(optarg, &o->max_seconds) != 0)
                return usage_error("--max-audio-seconds takes a positive number of seconds, not '%s'", optarg);
            break;
        case 'q': o->quiet = 1; break;
        case 'v': o->verbose = 1; break;
        case 'h': usage(stdout); return 0;
        case 'V': printf("quillon %s\n", quillon_version()); return 0;
        case ':': return usage_error("option needs a value: %s", argv[optind - 1]);
        default:
            if (optopt) {
                char opt[3] = {'-', (char)optopt, '\0'};
                return usage_error("unknown option: %s", opt);
            }
            return usage_error("unknown option: %s", argv[optind - 1]);
        }
    }
    if (!o->model) {
        o->model = default_model_path();
        o->default_model_used = 1;
    }
    o->files = argv + optind;
    o->n_files = argc - optind;
    if (o->n_files == 0) return usage_error("no input file%s", "");
    for (i = 0; i < o->n_files; i++) stdin_count += strcmp(o->files[i], "-") == 0;
    if (stdin_count > 1) return usage_error("standard input (-) can be read only once%s", "");
    if (!o->output_dir && (o->formats & (o->formats - 1)))
        return usage_error("several formats need --output-dir%s", "");
    if (!o->output_dir && o->n_files > 1 &&
        (o->formats & ((1u << RENDER_SRT) | (1u << RENDER_VTT))))
        return usage_error("subtitles of several files need --output-dir%s", "");
    return -1;
}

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
/* Progress.                                                                  */
/* ------------------------------------------------------------------------- */

static int show_progress;

static double seconds_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

static void progress(int index, int count, const char *file, double audio_s, double took_s)
{
    char counter[32] = "";
    if (!show_progress) return;
    if (count > 1) snprintf(counter, sizeof counter, "[%d/%d] ", index + 1, count);
    fprintf(messages, "\r\033[K%s", counter);
    print_on_one_line(file, messages);
    if (took_s < 0 && audio_s < 0)
        fputs(" ...", messages);
    else if (took_s < 0)
        fprintf(messages, ": %.1f s of audio ...", audio_s);
    else
        fprintf(messages, ": %.1f s of audio in %.1f s (%.1fx real time)\n", audio_s, took_s,
                took_s > 0 ? audio_s / took_s : 0.0);
    fflush(messages);
}

/* ------------------------------------------------------------------------- */
/* One file.                                                                  */
/* ------------------------------------------------------------------------- */

struct result {
    char *doc;        /* the library's result document, or NULL */
    double seconds;   /* the audio's length, -1 when unknown */
    char message[1024];  /* why there is no document */
    int library_failed;  /* whisper.cpp's lines say why; a decoding failure has none */
};

static int is_error_document(const char *doc)
{
    return strncmp(doc, "{\"error\"", 8) == 0;
}

/* The message of an error document, {"error":"..."}, unescaped for the terminal. */
static void take_error_message(const char *doc, char *out, size_t size)
{
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    const char *m = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "error"));
    snprintf(out, size, "%s", m ? m : doc);
    yyjson_doc_free(d);
}

/* Keeps a transcription's result document in r, or the library's message when it failed. */
static void take_answer(char *doc, struct result *r)
{
    if (doc && !is_error_document(doc)) {
        r->doc = doc;
        return;
    }
    if (doc)
        take_error_message(doc, r->message, sizeof r->message);
    else
        snprintf(r->message, sizeof r->message, "%s", quillon_last_error());
    quillon_free_string(doc);
    r->library_failed = 1;
}

/* path NULL: standard input, decoded as it comes */
static void transcribe_one(const struct options *o, int index, const char *path, struct result *r)
{
    struct media_info info = {0, -1};
    char err[512];
    float *samples = NULL;
    size_t n = 0;

    r->doc = NULL;
    r->seconds = -1;
    r->message[0] = '\0';
    r->library_failed = 0;
    /* once per file, so whisper.cpp's lines about a first failed call are not lost */
    forget_speech_log();

    /* A library WAV's header says its length; one that does not, under a limit, goes to
     * the decoder, which holds the limit while it decodes. */
    if (path && media_probe(path, &info, err, sizeof err) == 0 && info.is_library_wav &&
        (o->max_seconds <= 0 || info.seconds >= 0)) {
        r->seconds = info.seconds;
        if (o->max_seconds > 0 && info.seconds > o->max_seconds) {
            snprintf(r->message, sizeof r->message, "longer than the limit of %g s of audio", o->max_seconds);
            return;
        }
        progress(index, o->n_files, o->files[index], r->seconds, -1);
        take_answer(quillon_transcribe_file(path, o->language, o->translate), r);
        /* The library's WAV reader is strict about layout (RF64, a data chunk cut short or
         * of unknown size, an extensible format header), and FFmpeg reads many of the files
         * it refuses. Any other failure would only recur on the decoded samples, or be
         * masked by "no model loaded" once a failed whisper_full has cost the library its
         * model. */
        if (!r->library_failed || !wav_layout_refusal(r->message)) return;
        r->message[0] = '\0';
        r->library_failed = 0;
    }
    /* too long, a rate too low for speech, or undecodable: each fails this file alone */
    if ((path ? media_decode(path, NULL, 0, o->max_seconds, &samples, &n, err, sizeof err)
              : media_decode_stream(STDIN_FILENO, MEDIA_STREAM_KEEP_LIMIT, o->max_seconds, &samples, &n, err,
                                    sizeof err)) != MEDIA_OK) {
        snprintf(r->message, sizeof r->message, "%s", err);
        return;
    }
    r->seconds = (double)n / SAMPLE_RATE;  /* the decoder stops at INT_MAX samples */
    if (n == 0) {
        snprintf(r->message, sizeof r->message, "the audio stream holds no samples");
        free(samples);
        return;
    }
    progress(index, o->n_files, o->files[index], r->seconds, -1);
    take_answer(quillon_transcribe_pcm(samples, (int)n, o->language, o->translate), r);
    free(samples);
}

/* ------------------------------------------------------------------------- */
/* Outputs.                                                                   */
/* ------------------------------------------------------------------------- */

/* The permissions open(2) would give a new file under the run's umask; mkstemp gives 0600. */
static mode_t output_mode;

/* NAME for DIR/NAME.EXT: the file's name without its folder and its last extension. */
static char *output_stem(const char *path)
{
    const char *base, *dot;
    if (strcmp(path, "-") == 0) return strdup("stdin");
    base = strrchr(path, '/');
    base = base ? base + 1 : path;
    dot = strrchr(base, '.');
    return strndup(base, dot && dot != base ? (size_t)(dot - base) : strlen(base));
}

/* DIR/NAME.EXT into path (PATH_MAX bytes). Nothing is cut: a cut path would land every
 * format, or another input, on one name, so a path or name that the system would refuse
 * is named in full, for `file`, and refused here. */
static int output_path(const char *file, const char *dir, const char *stem, const char *ext, char *path)
{
    long name_max = pathconf(dir, _PC_NAME_MAX);
    size_t name_len = strlen(stem) + 1 + strlen(ext);
    size_t path_len = strlen(dir) + 1 + name_len;
    if (name_max <= 0) name_max = NAME_MAX;
    if (path_len >= PATH_MAX) {
        say("%s: cannot write %s/%s.%s: the path is %zu bytes, over the system's limit of %d", file, dir,
            stem, ext, path_len, PATH_MAX - 1);
        return -1;
    }
    if (name_len > (size_t)name_max) {
        say("%s: cannot write %s/%s.%s: the name is %zu bytes, over the folder's limit of %ld", file, dir,
            stem, ext, name_len, name_max);
        return -1;
    }
    snprintf(path, PATH_MAX, "%s/%s.%s", dir, stem, ext);
    return 0;
}

/* A hidden file of a name no output can have (no extension), created exclusively in dir. */
static int open_temporary(const char *dir, char *tmp)
{
    if ((size_t)snprintf(tmp, PATH_MAX, "%s/.quillon-XXXXXX", dir) >= PATH_MAX) {
        errno = ENAMETOOLONG;
        return -1;
    }
    return mkstemp(tmp);
}

/* Makes the folder `path` unless it is there, as mkdir(2) with 0777 does (the umask takes
 * its share); 0, or -1 with errno, ENOTDIR when something else is in the way. */
static int make_folder(const char *path)
{
    struct stat st;
    if (mkdir(path, 0777) == 0) return 0;
    if (errno != EEXIST) return -1;
    if (stat(path, &st) != 0) return -1;
    if (S_ISDIR(st.st_mode)) return 0;
    errno = ENOTDIR;
    return -1;
}

/* Makes dir and every missing folder above it, as mkdir -p and quillon-dask do; NULL, or
 * why not, naming the level that could not be made when it is not dir itself. */
static const char *make_folders(const char *dir)
{
    static char problem[PATH_MAX + 64];
    char level[PATH_MAX];
    size_t len = strlen(dir), end;
    while (len > 1 && dir[len - 1] == '/') len--;
    if (len >= sizeof level) return strerror(ENAMETOOLONG);
    for (end = 1; end <= len; end++) {
        /* a level ends before a slash, or at the end; "a//b" has two */
        if (end < len && (dir[end] != '/' || dir[end - 1] == '/')) continue;
        memcpy(level, dir, end);
        level[end] = '\0';
        if (make_folder(level) == 0) continue;
        if (end == len) return errno == ENOTDIR ? "not a directory" : strerror(errno);
        if (errno == ENOTDIR)
            snprintf(problem, sizeof problem, "%s is not a directory", level);
        else
            snprintf(problem, sizeof problem, "cannot make %s: %s", level, strerror(errno));
        return problem;
    }
    return NULL;
}

/* Makes the folder when it is missing and tries a file in it, so that a folder the run
 * cannot write to is found before the model loads, not after the first transcription. */
static const char *output_dir_problem(const char *dir)
{
    char tmp[PATH_MAX];
    const char *problem;
    int fd;
    if ((problem = make_folders(dir)) != NULL) return problem;
    if ((fd = open_temporary(dir, tmp)) < 0) return strerror(errno);
    close(fd);
    unlink(tmp);
    return NULL;
}

/* Gives an input its NAME, or says why it gets none: its outputs would replace an earlier
 * input's, or a path would be too long. Checked for every input before the model loads. */
static int claim_output_name(const struct options *o, char **stems, int index)
{
    const char *file = o->files[index];
    char path[PATH_MAX];
    char *stem = output_stem(file);
    int fmt, i;
    if (!stem) {
        say("%s: %s", file, strerror(errno));
        return -1;
    }
    for (i = 0; i < index; i++) {
        if (stems[i] && strcmp(stems[i], stem) == 0) {
            say("%s: its output would replace that of %s (same name, %s)", file, o->files[i], stem);
            free(stem);
            return -1;
        }
    }
    for (fmt = RENDER_JSON; fmt <= RENDER_VTT; fmt++) {
        if ((o->formats & (1u << fmt)) &&
            output_path(file, o->output_dir, stem, render_format_extension(fmt), path) != 0) {
            free(stem);
            return -1;
        }
    }
    stems[index] = stem;
    return 0;
}

/* Writes one output under a temporary name in its folder and renames it into place: the
 * name never holds half a file, and whatever was there, a planted symlink too, is
 * replaced rather than written through. Signals that would end the run wait until the
 * file is in place or removed, so an interrupted run leaves neither behind. */
static const char *write_output(const char *dir, const char *path, enum render_format fmt,
                                const struct result *r)
{
    char tmp[PATH_MAX];
    sigset_t ending, before;
    const char *problem = NULL;
    FILE *out;
    int fd;

    sigemptyset(&ending);
    sigaddset(&ending, SIGINT);
    sigaddset(&ending, SIGTERM);
    sigaddset(&ending, SIGHUP);
    sigaddset(&ending, SIGQUIT);
    sigprocmask(SIG_BLOCK, &ending, &before);
    if ((fd = open_temporary(dir, tmp)) < 0) {
        problem = strerror(errno);
    } else {
        /* a filesystem without modes keeps mkstemp's; that is no reason to fail */
        (void)fchmod(fd, output_mode);
        if (!(out = fdopen(fd, "w"))) {
            problem = strerror(errno);
            close(fd);
        } else {
            if (render_document(r->doc, strlen(r->doc), fmt, r->seconds, out) != 0)
                problem = "not a result document";
            else if (fflush(out) != 0 || fsync(fd) != 0)
                problem = strerror(errno);
            if (fclose(out) != 0 && !problem) problem = strerror(errno);
        }
        if (!problem && rename(tmp, path) != 0) problem = strerror(errno);
        if (problem) unlink(tmp);
    }
    sigprocmask(SIG_SETMASK, &before, NULL);
    return problem;
}

static int write_output_files(const struct options *o, const char *file, const char *stem,
                              const struct result *r)
{
    char path[PATH_MAX];
    int fmt, failed = 0;
    for (fmt = RENDER_JSON; fmt <= RENDER_VTT; fmt++) {
        const char *ext = render_format_extension(fmt), *problem;
        if (!(o->formats & (1u << fmt))) continue;
        if (output_path(file, o->output_dir, stem, ext, path) != 0) {
            failed = 1;
        } else if ((problem = write_output(o->output_dir, path, fmt, r)) != NULL) {
            say("%s: %s", path, problem);
            failed = 1;
        }
    }
    return failed ? -1 : 0;
}

static int print_result(const struct options *o, const char *file, const struct result *r)
{
    int fmt = __builtin_ctz(o->formats);
    if (o->n_files == 1) return render_document(r->doc, strlen(r->doc), fmt, r->seconds, stdout);
    if (fmt == RENDER_JSON) return render_json_line(file, r->doc, strlen(r->doc), NULL, stdout);
    print_on_one_line(file, stdout);
    fputs(": ", stdout);
    return render_document(r->doc, strlen(r->doc), RENDER_TEXT, r->seconds, stdout);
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
    char **stems;
    int rc, i, ready = 0, failed = 0;

    messages = stderr;
    output_mode = umask(0);
    umask(output_mode);
    output_mode = 0666 & ~output_mode;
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
    for (i = 0; i < o.n_files; i++) free(stems[i]);
    free(stems);
    free(problems);
    if (fflush(stdout) != 0 || ferror(stdout)) {
        say("standard output: %s", strerror(errno));
        failed = 1;
    }
    return failed ? 1 : 0;
}
