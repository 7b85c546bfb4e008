/*
 * The tool's command line: its usage text, the checks of each option's value, and the
 * combinations of options and files that cannot run. Its own unit because it decides,
 * before anything is loaded, whether there is a run at all.
 */
#include <errno.h>
#include <getopt.h>
#include <math.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "command_line.h"
#include "default_model.h"
#include "quillon.h"
#include "render.h"
#include "tool.h"

/* Turns argv and the environment into a filled struct options, or into an exit status that ends
   the run. parse_options sets defaults, lets getopt_long walk the options, and hands values that
   need checking to the parse_ helpers, whose nonzero result becomes a message and status 2 through
   usage_error. Rules that span several options or the file list wait until the loop is over, since
   a later option can still change what an earlier one set. The thread count alone leaves through
   the environment, not the struct. Errors go to messages, which must be open before parsing
   starts. */
static void usage(FILE *out)
{
    fprintf(out,
            "usage: quillon [OPTION]... FILE...\n"
            "       quillon --help | --version\n"
            "Transcribes each FILE (any audio or video file FFmpeg reads, from its own bytes only:\n"
            "no playlists; - for standard input, decoded as it comes) with one whisper.cpp model.\n"
            "\n"
            "  -m, --model MODEL      whisper.cpp model: a file's path, or a name such as tiny,\n"
            "                         base.en or small-q5_1, pulled by quillon-models (default:\n"
            "                         $QUILLON_MODEL, else %s)\n"
            "      --no-download      a model name must be pulled already: fail rather than\n"
            "                         download it\n"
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
    /* fmt has to take exactly one string. Going through say keeps a rejected argument on one line
       even if it holds a line feed. */
    say(fmt, arg);
    fputs("Try 'quillon --help'.\n", messages);
    return 2;
}

/* Collects the names as one bit per format, so "srt,srt" equals "srt". The mask is cleared first,
   which makes a repeated -f replace the earlier list, and the json default, instead of adding to
   it. After a failure the mask may hold the names read so far. */
static int parse_formats(const char *list, unsigned *formats)
{
    char name[16];
    const char *p = list;
    *formats = 0;
    while (*p) {
        size_t n = strcspn(p, ",");
        int fmt;
        /* A length of 0 is an empty name, as in ",srt" or "json,,srt". The upper bound leaves room
           for the terminator: 15 characters fit, 16 are refused, not cut. */
        if (n == 0 || n >= sizeof name) return -1;
        memcpy(name, p, n);
        name[n] = '\0';
        if ((fmt = render_format_from_name(name)) < 0) return -1;
        *formats |= 1u << fmt;
        p += n;
        /* Steps over the comma and refuses a list that ends with it: "json," would otherwise leave
           the loop looking complete. */
        if (*p == ',' && *++p == '\0') return -1;
    }
    /* An empty list never enters the loop, so no bit is set and it fails here. */
    return *formats ? 0 : -1;
}

/* A positive, finite number of seconds, such as 600 or 1.5. */
static int parse_seconds(const char *s, double *seconds)
{
    char *end;
    double v;
    errno = 0;
    v = strtod(s, &end);
    /* strtod also accepts "inf" and "nan", hence isfinite. end catches text with no number and
       trailing text such as "10s"; errno catches "1e999". As 0 is refused too, a max_seconds of 0
       can only mean that the option was not given. */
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
    /* The last argument lets the option override a QUILLON_THREADS already in the environment. */
    return setenv("QUILLON_THREADS", s, 1);
}

/* Returns -1 when the run goes on, else the exit status. */
int parse_options(int argc, char **argv, struct options *o)
{
    /* Options with no short letter are numbered from 256, above any character code, so they cannot
       collide with a case such as 'm'. */
    enum { OPT_TRANSLATE = 256, OPT_MAX_AUDIO_SECONDS, OPT_NO_DOWNLOAD };
    static const struct option longs[] = {
        {"model", required_argument, NULL, 'm'},
        {"no-download", no_argument, NULL, OPT_NO_DOWNLOAD},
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
    /* Set before the loop so that --model wins over the environment; an empty variable counts as
       unset. */
    if (env_model && *env_model) o->model = env_model;

    opterr = 0;  /* our own words for a bad option */
    /* The leading colon makes getopt_long return ':' for a missing value, which would otherwise
       look like an unknown option. */
    while ((c = getopt_long(argc, argv, ":m:l:f:o:t:qvhV", longs, NULL)) != -1) {
        switch (c) {
        case 'm': o->model = optarg; break;
        case OPT_NO_DOWNLOAD: o->no_download = 1; break;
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
        /* Help and version end the run at once, so they need no file and later arguments go
           unchecked; a bad option before them still gives status 2. */
        case 'h': usage(stdout); return 0;
        case 'V': printf("quillon %s\n", quillon_version()); return 0;
        /* The option lacking its value is the last word, and optind is already past it. */
        case ':': return usage_error("option needs a value: %s", argv[optind - 1]);
        default: {
            char opt[3];
            return usage_error("unknown option: %s", unknown_option(opt, argv));
        }
        }
    }
    if (!o->model) {
        o->model = default_model_path();
        o->default_model_used = 1;
    }
    /* The files are a slice of argv, not a copy, so argv must outlive the struct. */
    o->files = argv + optind;
    o->n_files = argc - optind;
    if (o->n_files == 0) return usage_error("no input file%s", "");
    for (i = 0; i < o->n_files; i++) stdin_count += strcmp(o->files[i], "-") == 0;
    if (stdin_count > 1) return usage_error("standard input (-) can be read only once%s", "");
    /* Clearing the lowest set bit leaves something only if several were set: 101 & 100 is 100, but
       100 & 011 is 0. print_result depends on this, as it takes just the lowest format. */
    if (!o->output_dir && (o->formats & (o->formats - 1)))
        return usage_error("several formats need --output-dir%s", "");
    /* print_result writes anything but json as plain text when there are several files, so
       subtitles must be stopped here. */
    if (!o->output_dir && o->n_files > 1 &&
        (o->formats & ((1u << RENDER_SRT) | (1u << RENDER_VTT))))
        return usage_error("subtitles of several files need --output-dir%s", "");
    return -1;
}
