// The queue: the library runs one transcription at a time, so requests wait their turn
// here, at most `queue` of them, in the order they came. One worker takes them one by one,
// decodes the upload from memory and transcribes it. Decoding happens at the request's
// turn, not on arrival, so the queue holds compressed uploads and never more than one
// decoded recording.
#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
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
std::deque<job *> g_waiting;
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

// Hung up, not merely readable: a client may already send its next request on a kept
// connection, which is no reason to drop this one.
bool client_hung_up(int fd)
{
    if (fd < 0) return false;
    struct pollfd p = {fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR));
}

answer busy_answer(size_t waiting)
{
    answer a = error_answer(503, "the server is busy: every place in its queue is taken; retry later",
                            nullptr, "server_busy");
    a.retry_after = std::max(1, (int)std::ceil(g_mean_work_seconds * (double)(waiting + 1)));
    return a;
}

answer stopping_answer()
{
    answer a = error_answer(503, "the server is shutting down", nullptr, "shutting_down");
    a.retry_after = 1;
    return a;
}

// The library's error document, as the status its cause deserves: a language it does not
// know is the request's fault; anything else is the server's.
answer library_failure(const char *doc)
{
    yyjson_doc *d = yyjson_read(doc, strlen(doc), 0);
    const char *msg = yyjson_get_str(yyjson_obj_get(yyjson_doc_get_root(d), "error"));
    std::string message = msg ? msg : "the transcription failed";
    yyjson_doc_free(d);
    if (message.rfind("unknown language code", 0) == 0)
        return error_answer(400, message, "language", "unsupported_language");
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

void transcribe(job &j)
{
    float *samples = nullptr;
    size_t n = 0;
    char why[512] = "";
    int status = media_decode(nullptr, (const uint8_t *)j.req.upload.data(), j.req.upload.size(),
                              g_cfg->max_audio_seconds, &samples, &n, why, sizeof why);
    std::string().swap(j.req.upload);
    if (status != MEDIA_OK) {
        j.out.reply = decode_failure(status, why);
        return;
    }
    j.out.audio_seconds = (double)n / 16000.0;
    if (n == 0) {
        j.out.reply = error_answer(400, "the audio stream holds no samples", "file", "empty_audio");
        return;
    }
    const char *language = j.req.language.empty() ? nullptr : j.req.language.c_str();
    char *doc = quillon_transcribe_pcm(samples, (int)n, language, j.req.translate);
    free(samples);
    if (!doc) {
        j.out.reply = error_answer(500, quillon_last_error(), nullptr, nullptr);
        return;
    }
    if (is_error_document(doc)) j.out.reply = library_failure(doc);
    else if (!render_answer(doc, j.req.format, j.req.translate, j.out.audio_seconds, j.out.reply))
        j.out.reply = error_answer(500, "the transcription's document could not be rendered", nullptr, nullptr);
    quillon_free_string(doc);
}

void work()
{
    std::unique_lock<std::mutex> lock(g_mu);
    for (;;) {
        g_work.wait(lock, [] { return g_stopping || !g_waiting.empty(); });
        if (g_waiting.empty()) return;  // stopping, and the queue was answered
        job *j = g_waiting.front();
        g_waiting.pop_front();
        j->out.wait_seconds = seconds_since(j->queued_at);
        lock.unlock();
        steady::time_point start = steady::now();
        transcribe(*j);
        double took = seconds_since(start);
        lock.lock();
        j->out.transcribe_seconds = took;
        g_mean_work_seconds = 0.7 * g_mean_work_seconds + 0.3 * took;
        j->done = true;
        g_done.notify_all();
    }
}

}  // namespace

void jobs_start(const server_config &cfg)
{
    g_cfg = &cfg;
    g_worker = std::thread(work);
}

job_outcome jobs_run(job_request &&req, int client_fd)
{
    job j;
    j.req = std::move(req);
    std::unique_lock<std::mutex> lock(g_mu);
    if (g_stopping) {
        j.out.reply = stopping_answer();
        return j.out;
    }
    if (g_waiting.size() >= (size_t)g_cfg->queue) {
        j.out.reply = busy_answer(g_waiting.size());
        return j.out;
    }
    j.queued_at = steady::now();
    g_waiting.push_back(&j);
    g_work.notify_one();
    while (!j.done) {
        if (g_done.wait_for(lock, client_check_interval, [&] { return j.done; })) break;
        auto place = std::find(g_waiting.begin(), g_waiting.end(), &j);
        if (place == g_waiting.end()) continue;  // its turn has come: it is answered whatever happens
        lock.unlock();
        bool gone = client_hung_up(client_fd);
        lock.lock();
        place = std::find(g_waiting.begin(), g_waiting.end(), &j);
        if (gone && place != g_waiting.end()) {
            g_waiting.erase(place);
            j.out.client_gone = true;
            j.out.wait_seconds = seconds_since(j.queued_at);
            return j.out;
        }
    }
    return j.out;
}

void jobs_stop()
{
    {
        std::lock_guard<std::mutex> lock(g_mu);
        g_stopping = true;
        for (job *j : g_waiting) {
            j->out.reply = stopping_answer();
            j->out.wait_seconds = seconds_since(j->queued_at);
            j->done = true;
        }
        g_waiting.clear();
        g_work.notify_one();
        g_done.notify_all();
    }
    if (g_worker.joinable()) g_worker.join();
}
