// The queue: the library runs one transcription at a time, so requests wait their turn
// here, at most `queue` of them, in the order they came. One worker takes them one by one,
// decodes the upload from memory and transcribes it. Decoding happens at the request's
// turn, not on arrival, so the queue holds compressed uploads and never more than one
// decoded recording.
//
// A stop answers the queued requests at once and gives the running one until a deadline;
// past it, that one is answered too and the worker is left to the process's exit, since
// the library cannot be interrupted. A job is therefore shared by its request and the
// worker, and outlives whichever of the two leaves it first.
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include <yyjson.h>

#include "media.h"
#include "quillon.h"
#include "server.h"

namespace {

using steady = std::chrono::steady_clock;

struct job {
    job_request req;
    job_outcome out;
    bool done = false;
    steady::time_point queued_at;
};

std::mutex g_mu;
std::condition_variable g_work;  // the worker: a job came, or the server stops
std::condition_variable g_done;  // the waiting requests: a job ended
std::deque<std::shared_ptr<job>> g_waiting;
std::shared_ptr<job> g_running;  // the one the worker transcribes
bool g_stopping = false;
std::thread g_worker;
const server_config *g_cfg;
double g_mean_work_seconds = 1.0;  // for Retry-After: what one turn has been taking lately

// How often a waiting request looks at its client's socket.
constexpr auto client_check_interval = std::chrono::milliseconds(100);

double seconds_since(steady::time_point t)
{
    return std::chrono::duration<double>(steady::now() - t).count();
}

// Until the turn of one more request, at the pace of recent transcriptions. Under g_mu.
int retry_after_seconds()
{
    return std::max(1, (int)std::ceil(g_mean_work_seconds * (double)(g_waiting.size() + 1)));
}

answer busy_answer()
{
    answer a = error_answer(503, "the server is busy: every place in its queue is taken; retry later",
                            nullptr, "server_busy");
    a.retry_after = retry_after_seconds();
    return a;
}

answer stopping_answer(const char *message = "the server is shutting down")
{
    answer a = error_answer(503, message, nullptr, "shutting_down");
    a.retry_after = 1;
    return a;
}

// The library's error document, as the status its cause deserves: a language it does not
// know, or audio holding a sample that is not a number, is the request's fault; anything
// else is the server's.
answer library_failure(const char *doc)
{
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    const char *msg = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "error"));
    std::string message = msg ? msg : "the transcription failed";
    yyjson_doc_free(d);
    if (message.rfind("unknown language code", 0) == 0)
        return error_answer(400, message, "language", "unsupported_language");
    if (message.rfind("sample ", 0) == 0 && message.find(" is not a finite number (") != std::string::npos)
        return error_answer(400, message, "file", "invalid_audio");
    return error_answer(500, message, nullptr, nullptr);
}

bool is_error_document(const char *doc)
{
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    bool is_error = !d || yyjson_obj_get(yyjson_doc_get_root(d), "error");
    yyjson_doc_free(d);
    return is_error;
}

answer decode_failure(int status, const char *why)
{
    switch (status) {
    case MEDIA_TOO_LONG:
        return error_answer(413, std::string("the audio is too long: ") + why, "file", "audio_too_long");
    case MEDIA_RATE_TOO_LOW:
        return error_answer(415, std::string("unsupported audio: ") + why, "file", "unsupported_file");
    default:
        return error_answer(415, std::string("the file is not audio that can be decoded: ") + why, "file",
                            "unsupported_file");
    }
}

void transcribe(job_request &req, job_outcome &out)
{
    float *samples = nullptr;
    size_t n = 0;
    char why[512] = "";
    int status = media_decode(nullptr, req.upload.data(), req.upload.size(), g_cfg->max_audio_seconds,
                              &samples, &n, why, sizeof why);
    req.upload.release();
    if (status != MEDIA_OK) {
        out.reply = decode_failure(status, why);
        return;
    }
    out.audio_seconds = (double)n / 16000.0;
    if (n == 0) {
        out.reply = error_answer(400, "the audio stream holds no samples", "file", "empty_audio");
        return;
    }
    const char *language = req.language.empty() ? nullptr : req.language.c_str();
    char *doc = quillon_transcribe_pcm(samples, (int)n, language, req.translate);
    free(samples);
    if (!doc) {
        out.reply = error_answer(500, quillon_last_error(), nullptr, nullptr);
        return;
    }
    if (is_error_document(doc)) out.reply = library_failure(doc);
    else if (!render_answer(doc, req.format, req.translate, out.audio_seconds, out.reply))
        out.reply = error_answer(500, "the transcription's document could not be rendered", nullptr, nullptr);
    quillon_free_string(doc);
}

void work()
{
    std::unique_lock<std::mutex> lock(g_mu);
    for (;;) {
        g_work.wait(lock, [] { return g_stopping || !g_waiting.empty(); });
        if (g_waiting.empty()) return;  // stopping, and the queue was answered
        std::shared_ptr<job> j = g_waiting.front();
        g_waiting.pop_front();
        g_running = j;
        j->out.wait_seconds = seconds_since(j->queued_at);
        job_outcome out;
        out.wait_seconds = j->out.wait_seconds;
        lock.unlock();  // the stop may answer the job meanwhile: the worker fills an outcome of its own
        steady::time_point start = steady::now();
        transcribe(j->req, out);
        double took = seconds_since(start);
        // FFmpeg's and whisper.cpp's buffers of this turn go back to the system, not to an
        // idle heap that would keep the largest recording's worth resident
        malloc_trim(0);
        lock.lock();
        g_mean_work_seconds = 0.7 * g_mean_work_seconds + 0.3 * took;
        if (!j->done) {
            out.transcribe_seconds = took;
            j->out = std::move(out);
            j->done = true;
        }
        g_running.reset();
        g_done.notify_all();
    }
}

}  // namespace

void jobs_start(const server_config &cfg)
{
    g_cfg = &cfg;
    g_worker = std::thread(work);
}

int jobs_retry_after()
{
    std::lock_guard<std::mutex> lock(g_mu);
    return retry_after_seconds();
}

job_outcome jobs_run(job_request &&req, const std::function<bool()> &client_left)
{
    auto j = std::make_shared<job>();
    j->req = std::move(req);
    std::unique_lock<std::mutex> lock(g_mu);
    if (g_stopping) {
        j->out.reply = stopping_answer();
        return j->out;
    }
    if (g_waiting.size() >= (size_t)g_cfg->queue) {
        j->out.reply = busy_answer();
        return j->out;
    }
    j->queued_at = steady::now();
    g_waiting.push_back(j);
    g_work.notify_one();
    auto queued = [&] { return std::find(g_waiting.begin(), g_waiting.end(), j); };
    while (!j->done) {
        if (g_done.wait_for(lock, client_check_interval, [&] { return j->done; })) break;
        if (queued() == g_waiting.end()) continue;  // its turn has come: it is answered whatever happens
        lock.unlock();
        bool gone = client_left();
        lock.lock();
        auto place = queued();
        if (gone && place != g_waiting.end()) {
            g_waiting.erase(place);
            j->out.client_gone = true;
            j->out.wait_seconds = seconds_since(j->queued_at);
            return j->out;
        }
    }
    return j->out;
}

bool jobs_stop(double seconds)
{
    std::unique_lock<std::mutex> lock(g_mu);
    g_stopping = true;
    for (const std::shared_ptr<job> &j : g_waiting) {
        j->out.reply = stopping_answer();
        j->out.wait_seconds = seconds_since(j->queued_at);
        j->done = true;
    }
    g_waiting.clear();
    g_work.notify_one();
    g_done.notify_all();
    if (!g_done.wait_for(lock, std::chrono::duration<double>(seconds), [] { return !g_running; })) {
        g_running->out.reply = stopping_answer("the server stopped before this transcription ended");
        g_running->done = true;
        g_done.notify_all();
        return false;
    }
    lock.unlock();
    if (g_worker.joinable()) g_worker.join();
    return true;
}
