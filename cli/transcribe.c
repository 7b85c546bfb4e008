/*
 * One file through the library: a WAV the library reads goes to quillon_transcribe_file,
 * anything else through the decoder to quillon_transcribe_pcm, and the answer is kept as
 * a document or a message. Its own unit because it is the tool's one use of the library
 * and the decoder.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <yyjson.h>

#include "media.h"
#include "quillon.h"
#include "quillon_common.h"
#include "tool.h"

#define SAMPLE_RATE 16000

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
void transcribe_one(const struct options *o, int index, const char *path, struct result *r)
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
