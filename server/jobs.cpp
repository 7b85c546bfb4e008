// The queue: requests wait their turn here, at most `queue` of them, in the order they
// came, and each worker takes the oldest when it is free. A worker decodes the upload from
// memory and transcribes it. Decoding happens at the request's turn, not on arrival, so the
// queue holds compressed uploads and never more decoded recordings than there are workers.
//
// The library holds one model per process and runs one transcription at a time, so one
// worker transcribes in this process; with more, each worker is a thread here that hands
// the samples to a worker process of its own (workers.cpp). A short request then waits
// behind a long one only while every worker is busy. A worker process that dies costs its
// request a 500, and is started again.
//
// A stop answers the queued requests at once and gives the running ones until a deadline;
// past it, those are answered too, worker processes are killed, and an in-process worker
// is left to the process's exit, since the library cannot be interrupted. A job is
// therefore shared by its request and its worker, and outlives whichever of the two leaves
// it first.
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
#include <string>
#include <thread>
#include <vector>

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

// One worker: its thread, and the process it hands transcriptions to, if any.
struct worker {
    int number = 0;                          // from 1, for the log
    std::unique_ptr<worker_process> process;  // null: it transcribes in this process
    std::shared_ptr<job> running;            // the job it has taken, if any; under g_mu
    std::deque<steady::time_point> deaths;   // its processes' ends, within the last minute
    std::thread thread;
};

std::mutex g_mu;
std::condition_variable g_work;  // the workers: a job came, or the server stops
std::condition_variable g_done;  // the waiting requests and the stop: a job ended
std::deque<std::shared_ptr<job>> g_waiting;
std::vector<std::unique_ptr<worker>> g_workers;
int g_workers_left = 0;  // those that still take jobs
bool g_stopping = false;
const server_config *g_cfg;
double g_mean_work_seconds = 1.0;  // for Retry-After: what one turn has been taking lately

// A worker process that dies this often within a minute is not started again: something
// kills every one of them.
constexpr size_t most_deaths_a_minute = 10;

// How often a waiting request looks at its client's socket.
constexpr auto client_check_interval = std::chrono::milliseconds(100);
// How often an idle worker looks whether its process is still there.
constexpr auto idle_check_interval = std::chrono::seconds(1);

double seconds_since(steady::time_point t)
{
    return std::chrono::duration<double>(steady::now() - t).count();
}

// Until the turn of one more request, at the pace of recent transcriptions. Under g_mu.
int retry_after_seconds()
{
    int workers = std::max(1, g_workers_left);
    return std::max(1, (int)std::ceil(g_mean_work_seconds * (double)(g_waiting.size() + 1) / workers));
}

answer busy_answer()
{
    answer a = error_answer(503, "the server is busy: every place in its queue is taken; retry later",
                            nullptr, "server_busy");
    a.retry_after = retry_after_seconds();
    return a;
}

answer no_worker_answer()
{
    return error_answer(500, "no worker is left to transcribe: every worker process failed", nullptr,
                        "worker_failed");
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

// The answer for what the library returned: its document (which may be an error
// document), or the message of a call that failed.
void answer_result(const char *text, bool is_document, const job_request &req, job_outcome &out)
{
    if (!is_document) out.reply = error_answer(500, text, nullptr, nullptr);
    else if (is_error_document(text)) out.reply = library_failure(text);
    else if (!render_answer(text, req.format, req.translate, out.audio_seconds, out.reply))
        out.reply = error_answer(500, "the transcription's document could not be rendered", nullptr, nullptr);
}

void transcribe_here(const float *samples, size_t n, const job_request &req, job_outcome &out)
{
    const char *language = req.language.empty() ? nullptr : req.language.c_str();
    char *doc = quillon_transcribe_pcm(samples, (int)n, language, req.translate);
    if (doc) answer_result(doc, true, req, out);
    else answer_result(quillon_last_error(), false, req, out);
    quillon_free_string(doc);
}

// False when the worker's process died with the request: the request has its 500.
bool transcribe_in_process(worker_process &process, const float *samples, size_t n, const job_request &req,
                           job_outcome &out)
{
    std::string text, why;
    bool is_document = false;
    if (process.transcribe(samples, n, req.language, req.translate, text, is_document, why)) {
        answer_result(text.c_str(), is_document, req, out);
        return true;
    }
    out.reply = error_answer(500, why + ", and the request was not transcribed; retry it", nullptr, "worker_failed");
    server_log("%s", why.c_str());
    return false;
}

// False when the worker's process died with it.
bool transcribe(worker &w, job_request &req, job_outcome &out)
{
    float *samples = nullptr;
    size_t n = 0;
    char why[512] = "";
    int status = media_decode(nullptr, req.upload.data(), req.upload.size(), g_cfg->max_audio_seconds,
                              &samples, &n, why, sizeof why);
    req.upload.release();
    if (status != MEDIA_OK) {
        out.reply = decode_failure(status, why);
        return true;
    }
    out.audio_seconds = (double)n / 16000.0;
    if (n == 0) {
        out.reply = error_answer(400, "the audio stream holds no samples", "file", "empty_audio");
        free(samples);
        return true;
    }
    bool alive = true;
    if (w.process) alive = transcribe_in_process(*w.process, samples, n, req, out);
    else transcribe_here(samples, n, req, out);
    free(samples);
    return alive;
}

bool start_process(worker &w)
{
    std::string why;
    if (!w.process->start(*g_cfg, why)) {
        server_log("worker %d: cannot load the model: %s", w.number, why.c_str());
        return false;
    }
    server_log("worker %d started, pid %d", w.number, (int)w.process->pid());
    return true;
}

// After its process died: a new one, unless they keep dying.
bool restart_process(worker &w)
{
    steady::time_point now = steady::now();
    w.deaths.push_back(now);
    while (now - w.deaths.front() > std::chrono::minutes(1)) w.deaths.pop_front();
    if (w.deaths.size() > most_deaths_a_minute) {
        server_log("worker %d: %zu processes died within a minute; not starting another", w.number,
                   w.deaths.size());
        return false;
    }
    return start_process(w);
}

// Under g_mu: a worker gives up. Once none is left, nothing queued will ever be taken.
void retire(worker &w)
{
    server_log("worker %d retired; %d left", w.number, g_workers_left - 1);
    if (--g_workers_left > 0) return;
    for (const std::shared_ptr<job> &j : g_waiting) {
        j->out.reply = no_worker_answer();
        j->out.wait_seconds = seconds_since(j->queued_at);
        j->done = true;
    }
    g_waiting.clear();
    g_done.notify_all();
}

void work(worker &w)
{
    std::unique_lock<std::mutex> lock(g_mu);
    for (;;) {
        // an idle worker looks at its process now and then, so that one that died is
        // replaced before a job would meet its closed socket
        g_work.wait_for(lock, idle_check_interval, [] { return g_stopping || !g_waiting.empty(); });
        if (g_stopping && g_waiting.empty()) return;  // and the queue was answered
        std::string why;
        if (w.process && w.process->ended_while_idle(why)) {
            server_log("%s", why.c_str());
            lock.unlock();
            bool restarted = restart_process(w);
            lock.lock();
            if (restarted) continue;
            retire(w);
            return;
        }
        if (g_waiting.empty()) continue;
        std::shared_ptr<job> j = g_waiting.front();
        g_waiting.pop_front();
        w.running = j;
        j->out.wait_seconds = seconds_since(j->queued_at);
        job_outcome out;
        out.wait_seconds = j->out.wait_seconds;
        lock.unlock();  // the stop may answer the job meanwhile: the worker fills an outcome of its own
        steady::time_point start = steady::now();
        bool alive = transcribe(w, j->req, out);
        double took = seconds_since(start);
        // FFmpeg's and whisper.cpp's buffers of this turn go back to the system, not to an
        // idle heap that would keep the largest recording's worth resident
        malloc_trim(0);
        lock.lock();
        if (alive) g_mean_work_seconds = 0.7 * g_mean_work_seconds + 0.3 * took;
        if (!j->done) {
            out.transcribe_seconds = took;
            j->out = std::move(out);
            j->done = true;
        }
        w.running.reset();
        g_done.notify_all();
        if (alive) continue;
        if (g_stopping) return;  // killed by the stop, or dying in it: no new one
        lock.unlock();
        bool restarted = restart_process(w);
        lock.lock();
        if (!restarted) {
            retire(w);
            return;
        }
    }
}

bool any_running()
{
    for (const std::unique_ptr<worker> &w : g_workers)
        if (w->running) return true;
    return false;
}

}  // namespace

bool jobs_start(const server_config &cfg)
{
    g_cfg = &cfg;
    for (int i = 1; i <= cfg.workers; i++) {
        auto w = std::make_unique<worker>();
        w->number = i;
        if (cfg.workers > 1) {
            w->process = std::make_unique<worker_process>();
            if (!start_process(*w)) {
                jobs_stop(0);
                return false;
            }
        }
        g_workers.push_back(std::move(w));
    }
    std::lock_guard<std::mutex> lock(g_mu);
    g_workers_left = (int)g_workers.size();
    for (std::unique_ptr<worker> &w : g_workers) w->thread = std::thread(work, std::ref(*w));
    return true;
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
    if (g_workers_left == 0) {
        j->out.reply = no_worker_answer();
        return j->out;
    }
    if (g_waiting.size() >= (size_t)g_cfg->queue) {
        j->out.reply = busy_answer();
        return j->out;
    }
    j->queued_at = steady::now();
    g_waiting.push_back(j);
    g_work.notify_all();  // one woken worker may first have to replace its dead process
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
    g_work.notify_all();
    g_done.notify_all();
    if (!g_done.wait_for(lock, std::chrono::duration<double>(seconds), [] { return !any_running(); })) {
        for (std::unique_ptr<worker> &w : g_workers) {
            if (!w->running) continue;
            w->running->out.reply = stopping_answer("the server stopped before this transcription ended");
            w->running->done = true;
            if (w->process) w->process->kill_now();
        }
        g_done.notify_all();
        return false;
    }
    lock.unlock();
    for (std::unique_ptr<worker> &w : g_workers)
        if (w->thread.joinable()) w->thread.join();
    g_workers.clear();  // which ends the worker processes
    return true;
}
