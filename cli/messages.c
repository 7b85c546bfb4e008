/*
 * The tool's words on standard error: its own messages, on one line each whatever the
 * file names hold; whisper.cpp's log, kept aside unless --verbose and shown when a call
 * fails; and the progress line on a terminal. One unit because all three share the one
 * real standard error.
 */
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include "tool.h"

/* The tool's own messages always reach the real standard error, even while whisper.cpp's
 * log (which goes to file descriptor 2) is kept aside. */
FILE *messages;
/* where whisper.cpp's log goes unless --verbose: a scratch file, emptied before each call
 * and shown after a failed one, because its lines say why */
static FILE *speech_log;

/* Text that may hold a file name, on one line: the backslash and control characters as C
 * writes them in a string, so that a name holding a line feed cannot pass for two lines,
 * nor one holding terminal escapes set the title or clear the screen. */
void print_on_one_line(const char *text, FILE *out)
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
void say(const char *fmt, ...)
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

int keep_speech_log_aside(void)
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

void forget_speech_log(void)
{
    if (!speech_log) return;
    fflush(stderr);
    if (ftruncate(fileno(speech_log), 0) == 0) rewind(speech_log);
}

void show_speech_log(void)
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
/* Progress.                                                                  */
/* ------------------------------------------------------------------------- */

int show_progress;

double seconds_now(void)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + ts.tv_nsec / 1e9;
}

void progress(int index, int count, const char *file, double audio_s, double took_s)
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
