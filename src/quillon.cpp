// Quillon: one whisper.cpp model per process behind seven C functions.
//
// This file holds the model and its lock, the line in which calls wait for it and what a
// fork takes of both, the last error, the transcription request and the exported
// functions, which are the only places that catch exceptions, so none ever reaches the
// host. The rest of the library is in units of its own (quillon_internal.h has a section
// for each): document.cpp writes the JSON, wav.cpp reads WAV files, samples.cpp says which
// samples a transcription takes, model_file.cpp checks and loads the model file,
// runtime.cpp deals with OpenMP, registers the fork handlers and sizes the threads;
// common/ holds the rules the command-line tool shares.

#include "quillon.h"
#include "quillon_internal.h"

#include <whisper.h>

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>

// ---------------------------------------------------------------------------------
// State and last error
// ---------------------------------------------------------------------------------

// Atomic so that the entries' early "is a model loaded" check may read it without
// g_lock; every load, free and use of the model still happens under g_lock.
static std::atomic<whisper_context *> g_ctx{nullptr};
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// The last error is written on paths that hold g_lock and on paths that do not, so it
// has a lock of its own; taking g_lock here would deadlock the first kind.
static char g_last_error[1024] = "no error";
static pthread_mutex_t g_error_lock = PTHREAD_MUTEX_INITIALIZER;

static const char k_no_error[] = "no error";
static const char k_no_model[] = "no model loaded \xE2\x80\x94 call quillon_load first";

// True on the thread that holds g_lock for a load, unload or transcription.
static thread_local bool g_this_thread_has_the_model = false;

namespace {
struct mutex_guard {
    pthread_mutex_t *m;
    explicit mutex_guard(pthread_mutex_t *mutex) : m(mutex) { pthread_mutex_lock(m); }
    ~mutex_guard() { pthread_mutex_unlock(m); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
};

// Loads, unloads and transcriptions take g_lock in the order they came. A plain mutex goes
// to whichever thread asks first once it is free, and a thread that transcribes back to
// back asks again the moment it lets go: a load waiting beside it waited for 60
// transcriptions in a row. A fork still goes before the next in line (see below).
pthread_mutex_t g_line_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t g_line_moved = PTHREAD_COND_INITIALIZER;
unsigned g_next_in_line = 0;  // both guarded by g_line_lock
unsigned g_now_serving = 0;

// A fork while another thread transcribes or writes the last error would leave the
// child with a lock that nobody will release, so fork waits for both locks and each side
// releases them afterwards. A transcription in progress therefore delays fork until it
// ends, and the child gets the model in a consistent state.
std::atomic<int> g_forks_waiting{0};

// A fork from inside a library call comes from the speech library itself: ggml forks a
// debugger for its backtrace before it aborts. That thread holds g_lock already, and
// waiting for it would hang the process instead of ending it; the child only execs.
thread_local bool g_fork_from_inside = false;

// The next in line takes g_lock the moment the one before lets go, and a waiting fork
// would rarely get it; so a fork that waits goes first.
void let_waiting_forks_go_first() {
    while (g_forks_waiting.load()) usleep(200);
}

struct turn_at_the_model {
    turn_at_the_model() {
        pthread_mutex_lock(&g_line_lock);
        unsigned mine = g_next_in_line++;
        while (mine != g_now_serving) pthread_cond_wait(&g_line_moved, &g_line_lock);
        pthread_mutex_unlock(&g_line_lock);
        let_waiting_forks_go_first();
        pthread_mutex_lock(&g_lock);
        g_this_thread_has_the_model = true;
    }
    ~turn_at_the_model() {
        g_this_thread_has_the_model = false;
        pthread_mutex_unlock(&g_lock);
        pthread_mutex_lock(&g_line_lock);
        g_now_serving++;
        pthread_cond_broadcast(&g_line_moved);
        pthread_mutex_unlock(&g_line_lock);
    }
    turn_at_the_model(const turn_at_the_model &) = delete;
    turn_at_the_model &operator=(const turn_at_the_model &) = delete;
};
} // namespace

void take_model_locks_for_fork() {
    g_fork_from_inside = g_this_thread_has_the_model;
    if (g_fork_from_inside) return;
    g_forks_waiting++;
    pthread_mutex_lock(&g_lock);
    g_forks_waiting--;
    pthread_mutex_lock(&g_line_lock);
    pthread_mutex_lock(&g_error_lock);
}

void release_model_locks_in_parent() {
    if (g_fork_from_inside) return;
    pthread_mutex_unlock(&g_error_lock);
    pthread_mutex_unlock(&g_line_lock);
    pthread_mutex_unlock(&g_lock);
}

// The threads that stood in line are not in the child.
bool release_model_locks_in_child() {
    if (g_fork_from_inside) return false;
    pthread_mutex_unlock(&g_error_lock);
    g_next_in_line = g_now_serving = 0;
    pthread_cond_init(&g_line_moved, nullptr);
    pthread_mutex_unlock(&g_line_lock);
    pthread_mutex_unlock(&g_lock);
    return true;
}

// exit() runs the handlers registered with atexit, C++ static destructors among them, in
// the reverse order of registration, while other threads go on. ggml creates some of its
// statics as the first model loads (its list of buffer types, read by every graph), and a
// transcription running on another thread then read freed memory and ended the process
// with SIGSEGV, 2 runs in 5. So after the first load the library registers a handler of
// its own, which runs before those destructors: it waits for a running load or
// transcription to end and keeps the lock, so that none starts while the process ends.
static void hold_the_model_while_exiting() {
    pthread_mutex_lock(&g_lock);
}

static void protect_model_at_exit() {
    static std::atomic<bool> registered{false};
    if (!registered.exchange(true)) atexit(hold_the_model_while_exiting);
}

static void set_error(const char *msg) {
    mutex_guard guard(&g_error_lock);
    snprintf(g_last_error, sizeof g_last_error, "%s", msg);
}

// Formats into a buffer of the last error's size, so that the stored text and the text
// the caller's error document carries are cut at the same byte.
static void vformat_error(char (&buf)[sizeof g_last_error], const char *fmt, va_list ap) {
    vsnprintf(buf, sizeof buf, fmt, ap);
}

static void set_errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void set_errorf(const char *fmt, ...) {
    char buf[sizeof g_last_error];
    va_list ap;
    va_start(ap, fmt);
    vformat_error(buf, fmt, ap);
    va_end(ap);
    set_error(buf);
}

// Stores msg as the last error and returns the error document for the same text.
static char *fail_with(const char *msg) {
    char buf[sizeof g_last_error];
    snprintf(buf, sizeof buf, "%s", msg);
    set_error(buf);
    return json_result_error(buf);
}

static char *failf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static char *failf(const char *fmt, ...) {
    char buf[sizeof g_last_error];
    va_list ap;
    va_start(ap, fmt);
    vformat_error(buf, fmt, ap);
    va_end(ap);
    set_error(buf);
    return json_result_error(buf);
}

// ---------------------------------------------------------------------------------
// The transcription request
// ---------------------------------------------------------------------------------

static bool before_encoding_window(whisper_context *, whisper_state *, void *threads) {
    choose_wait_policy(*static_cast<int *>(threads));
    return true;
}

// The speech library keeps a window's tokens up to their last timestamp and moves on by
// it, with two exceptions made for the 30 s window of whisper's own models: when text
// comes right before that timestamp, it takes the window as holding no more speech and
// moves on 30 s; and a window without any timestamp past its start, within 30 s of the
// end, is taken as the end of the audio. A model with a shorter window (ours: 10 s) has not
// heard the audio past its own, and up to 20 s of speech would go missing without a word.
// For such a model a window may end only once its tokens say where to go on from: on a
// timestamp that follows a timestamp, or on a first timestamp alone.
static const int k_whisper_window_frames = 1500;

static void end_windows_where_they_say_where_to_go_on(whisper_context *ctx, whisper_state *,
                                                      const whisper_token_data *tokens, int n_tokens,
                                                      float *logits, void *) {
    // the speech library's own tests: a timestamp is above the window's start, text below it
    whisper_token beg = whisper_token_beg(ctx);
    int last_ts = n_tokens - 1;
    while (last_ts >= 0 && tokens[last_ts].id <= beg) last_ts--;
    if (last_ts < 0 || (last_ts >= 1 && tokens[last_ts - 1].id < beg)) logits[whisper_token_eot(ctx)] = -INFINITY;
}

// No code or name in the speech library's tables is this long; a longer text is refused
// without asking it, since it quotes an unknown language in a log line, and a line over
// 1023 bytes crashes its logger (it formats a longer line twice from one va_list).
static const size_t k_longest_language = 64;

static bool is_auto_language(const char *language) {
    return !language || !*language || strcmp(language, "auto") == 0 || strcmp(language, "AUTO") == 0;
}

static const char *segment_text(void *ctx, int i) {
    return whisper_full_get_segment_text(static_cast<whisper_context *>(ctx), i);
}
static int64_t segment_t0(void *ctx, int i) {
    return whisper_full_get_segment_t0(static_cast<whisper_context *>(ctx), i);
}
static int64_t segment_t1(void *ctx, int i) {
    return whisper_full_get_segment_t1(static_cast<whisper_context *>(ctx), i);
}

static const char *reported_language(whisper_context *ctx, const char *language) {
    // An English-only model (tiny.en, ...) is never asked which language it hears, and the
    // id it keeps is whatever its state held ("tibetan", "persian"): it speaks English.
    if (!whisper_is_multilingual(ctx)) return "english";
    // A named language is reported by its own full name: on audio under 100 ms the speech
    // library returns before it records the language, and its id would still be the
    // previous call's.
    int id = is_auto_language(language) ? whisper_full_lang_id(ctx) : whisper_lang_id(language);
    if (id >= 0 && id <= whisper_lang_max_id()) {
        const char *name = whisper_lang_str_full(id);
        return name ? name : "auto";
    }
    return language ? language : "auto";
}

// The caller holds g_lock and has checked pcm and n_samples.
static char *transcribe_locked(const float *pcm, int n_samples, const char *language, int translate) {
    whisper_context *ctx = g_ctx.load();
    if (!ctx) return fail_with(k_no_model);

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.no_timestamps = false;
    params.translate = translate != 0;
    int threads = transcription_threads();
    params.n_threads = threads;
    params.encoder_begin_callback = before_encoding_window;
    params.encoder_begin_callback_user_data = &threads;
    if (whisper_model_n_audio_ctx(ctx) < k_whisper_window_frames)
        params.logits_filter_callback = end_windows_where_they_say_where_to_go_on;

    if (is_auto_language(language)) {
        params.language = "auto";
    } else if (strlen(language) > k_longest_language || whisper_lang_id(language) < 0) {
        return failf("unknown language code: %s (use \"auto\" or e.g. \"en\",\"zh\")", language);
    } else {
        params.language = language;
    }

    if (int err = admit_threads(threads))
        return failf("cannot start %d threads: %s (set QUILLON_THREADS lower)", threads, strerror(err));
    choose_wait_policy(threads);

    int rc;
    try {
        rc = whisper_full(ctx, params, pcm, n_samples);
    } catch (const std::exception &e) {
        return failf("whisper_full threw an exception: %s", e.what());
    } catch (...) {
        return fail_with("whisper_full threw an unknown exception");
    }
    if (rc == -7) {
        // The speech library has freed this context's working state but still points at
        // it, so any later whisper_full or whisper_free on it would touch freed memory.
        // The context is abandoned, not freed: its memory stays taken until the process
        // ends, and the host must load a model again.
        g_ctx.store(nullptr);
    }
    if (rc != 0) return failf("whisper_full failed with code %d", rc);
    remember_pool_workers(threads);

    segment_source src = {ctx, whisper_full_n_segments(ctx), segment_text, segment_t0, segment_t1};
    return json_result_document(reported_language(ctx, language), &src);
}

namespace {
// Samples clipped on the caller's behalf, whose own buffer is const and stays as it was.
struct clipped_copy {
    float *samples = nullptr;
    size_t n = 0;
    clipped_copy() = default;
    clipped_copy(const clipped_copy &) = delete;
    clipped_copy &operator=(const clipped_copy &) = delete;
    ~clipped_copy() { release_large(samples, n * sizeof(float)); }
};
} // namespace

// Both entries' samples, under the rule of samples.cpp: refused when one is not finite,
// clipped when one lies beyond full scale; in place when the library owns them
// (`writable`, the file's), else into a copy, made only then.
static char *transcribe_samples(const float *pcm, float *writable, int n_samples, const char *language,
                                int translate) {
    size_t n = size_t(n_samples), first_to_clip;
    char msg[SAMPLE_MSG_SIZE];
    if (check_samples(pcm, n, &first_to_clip, msg) != 0) return fail_with(msg);
    if (!g_ctx.load()) return fail_with(k_no_model);
    clipped_copy copy;
    if (first_to_clip < n) {
        if (!writable) {
            copy.samples = writable = static_cast<float *>(alloc_large(n * sizeof(float)));
            if (!copy.samples) return fail_with("out of memory");
            copy.n = n;
            memcpy(writable, pcm, first_to_clip * sizeof(float));
        }
        clip_samples(pcm, writable, first_to_clip, n);
        pcm = writable;
    }
    turn_at_the_model turn;
    return transcribe_locked(pcm, n_samples, language, translate);
}

// ---------------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------------

extern "C" {

int quillon_load(const char *model_path) {
    if (!model_path || !*model_path) {
        set_error("model_path is NULL or empty");
        return -1;
    }
    try {
        model_stream file;
        open_model(model_path, &file);
        turn_at_the_model turn;
        if (whisper_context *old = g_ctx.exchange(nullptr)) free_model(old);
        whisper_context *ctx = load_model(file);
        if (!ctx) {
            set_errorf("failed to load whisper model: %s", model_path);
            return -1;
        }
        g_ctx.store(ctx);
        protect_model_at_exit();
        set_error(k_no_error);
        return 0;
    } catch (...) {
        set_errorf("failed to load whisper model: %s", model_path);
        return -1;
    }
}

void quillon_unload(void) {
    {
        turn_at_the_model turn;
        if (whisper_context *old = g_ctx.exchange(nullptr)) free_model(old);
    }
    set_error(k_no_error);
}

const char *quillon_last_error(void) {
    return g_last_error;
}

const char *quillon_version(void) {
    return QUILLON_VERSION_TEXT;
}

void quillon_free_string(char *s) {
    free(s);
}

char *quillon_transcribe_pcm(const float *pcm, int n_samples, const char *language, int translate) {
    try {
        if (!pcm || n_samples <= 0) return fail_with("pcm is NULL or n_samples <= 0");
        return transcribe_samples(pcm, nullptr, n_samples, language, translate);
    } catch (...) {
        return fail_with("out of memory");
    }
}

char *quillon_transcribe_file(const char *wav_path, const char *language, int translate) {
    float *samples = nullptr;
    int count = 0;
    try {
        if (!wav_path || !*wav_path) return fail_with("wav_path is NULL or empty");
        if (!g_ctx.load()) return fail_with(k_no_model);
        char msg[WAV_MSG_SIZE];
        if (load_wav_samples(wav_path, &samples, &count, msg) != 0) return fail_with(msg);
        char *result = transcribe_samples(samples, samples, count, language, translate);
        release_large(samples, size_t(count) * sizeof(float));
        return result;
    } catch (...) {
        release_large(samples, size_t(count) * sizeof(float));
        return fail_with("out of memory");
    }
}

} // extern "C"
