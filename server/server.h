// quillon-server's units, one section each: what they reach in one another.
//
//   main.cpp       options, signals, the model, start and orderly stop
//   http.cpp       libmicrohttpd's daemon: start and stop, each request's life, access log
//   request.cpp    one request: routing, the key, the body's framing, uploads, limits, the wait
//   deadlines.cpp  the watchdog: each connection's deadlines for its head and its body
//   (those three share http_parts.h; the other units reach them through http.cpp's section)
//   jobs.cpp       the bounded queue and its workers, which decode and transcribe
//   workers.cpp    worker processes, each with a model of its own (--workers above 1)
//   uploads.cpp    the uploads' buffers and the memory budget they share
//   answers.cpp    a result document in each of OpenAI's response formats; the error shape
//   form.cpp       an upload's form: its parts as they arrive, and what its fields ask
#ifndef QUILLON_SERVER_H
#define QUILLON_SERVER_H

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

struct server_config {
    std::string model_path;
    bool no_download = false;  // a model name must be pulled already
    std::string model_id;  // the model file's name without its extension, as /v1/models lists it
    long long model_created = 0;
    std::string host = "127.0.0.1";
    int port = 8080;
    int queue = 8;                  // requests that may wait behind the running ones
    int workers = 1;                // transcriptions at once; above 1, in processes of their own
    int worker_threads = 0;         // each worker process's threads; 0: the library's default
    size_t max_upload_bytes = 25u << 20;
    size_t max_uploads_bytes = 0;   // all uploads held at once; 0 until the options set it
    double max_audio_seconds = 3600;
    int max_connections = 64;
    double header_timeout = 10;     // for a request's whole head, from its first byte's chance
    double body_timeout = 60;       // for its whole body
    double stop_timeout = 60;       // for the running transcription, once told to stop
    std::string api_key;            // empty: no key asked
    bool verbose = false;
};

// ---- main.cpp ---------------------------------------------------------------------------
// The server's own lines (the access log, start and stop) go here: the real standard
// error, kept apart from file descriptor 2, where whisper.cpp writes its log.
void server_log(const char *fmt, ...) __attribute__((format(printf, 1, 2)));

// ---- answers.cpp ------------------------------------------------------------------------
enum answer_format { ANSWER_JSON, ANSWER_TEXT, ANSWER_SRT, ANSWER_VTT, ANSWER_VERBOSE_JSON };

// "json", "text", "srt", "vtt", "verbose_json" to its format; -1 for anything else.
int answer_format_from_name(const std::string &name);

struct answer {
    int status = 200;
    std::string content_type;
    std::string body;
    int retry_after = 0;  // seconds, for a 503; 0: no Retry-After header
};

// The result document `doc` of `audio_seconds` of audio as `fmt`. False when doc is not a
// result document (the caller then answers with the library's failure).
bool render_answer(const std::string &doc, answer_format fmt, bool translate, double audio_seconds,
                   answer &out);

// {"error":{"message","type","param","code"}}, as OpenAI's API writes its errors; the
// type follows from the status. param and code may be NULL.
answer error_answer(int status, const std::string &message, const char *param, const char *code);

// The bytes of s that a message or a log line may carry as they are; the others as \xNN
// ("-" for nothing).
std::string printable(const std::string &s);

// {"status":"ok"} and the one-model list.
answer health_answer();
answer models_answer(const server_config &cfg);

// ---- uploads.cpp ------------------------------------------------------------------------
// The most bytes that all upload buffers together may hold; set once, before serving.
void uploads_set_budget(size_t bytes);
size_t uploads_held_bytes();

// An upload's bytes, in memory mapped for it alone and unmapped by release() or the
// destructor. What it maps is taken from the budget first.
class upload_buffer {
public:
    upload_buffer() = default;
    upload_buffer(upload_buffer &&other) noexcept;
    upload_buffer &operator=(upload_buffer &&other) noexcept;
    upload_buffer(const upload_buffer &) = delete;
    upload_buffer &operator=(const upload_buffer &) = delete;
    ~upload_buffer() { release(); }

    // Room for `bytes` in all, taken from the budget now; false when the budget (or the
    // system) cannot spare it.
    bool reserve(size_t bytes);
    // False when more room was needed and could not be had; nothing is appended then.
    bool append(const char *data, size_t size);
    void release();

    const unsigned char *data() const { return reinterpret_cast<const unsigned char *>(base_); }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    char *base_ = nullptr;
    size_t size_ = 0, mapped_ = 0;
};

// ---- jobs.cpp ---------------------------------------------------------------------------
struct job_request {
    upload_buffer upload;   // the file's bytes; given up once decoded
    std::string language;   // empty: detect
    bool translate = false;
    answer_format format = ANSWER_JSON;
};

struct job_outcome {
    answer reply;
    double audio_seconds = -1;   // -1 where nothing was decoded
    double wait_seconds = -1;
    double transcribe_seconds = -1;
    bool client_gone = false;    // it left the queue before its turn: nothing was done
};

// Starts the workers: with one, a thread that transcribes in this process (call after
// the model is loaded); with more, one thread for each worker process, which is started
// here. False, with the failure logged, when a worker process cannot load the model.
bool jobs_start(const server_config &cfg);

// Queues the request and waits for its outcome. While it waits in the queue,
// `client_left` is asked now and then (without the queue's lock) whether its client has
// gone; one that has gives its place back. A full queue, or a server that is stopping,
// answers 503 at once.
job_outcome jobs_run(job_request &&req, const std::function<bool()> &client_left);

// Seconds until the queue may have room for one more, for a Retry-After.
int jobs_retry_after();

// Stops taking requests and answers every queued one with 503; the running ones have
// `seconds` to end, and the workers are joined. Past them, those are answered with 503
// too, any worker processes killed, and false returned: an in-process worker is still
// inside the library, which the process must then leave without unloading.
bool jobs_stop(double seconds);

// ---- workers.cpp ------------------------------------------------------------------------
// The first argument that starts this program as a worker process, rather than a server.
constexpr const char *worker_mode_option = "--serve-worker";

// A worker process's life: loads the model (threads: its QUILLON_THREADS, empty for the
// default) and transcribes what the parent (that process id) sends until the parent
// closes the socket. Returns the exit status.
int worker_main(const char *threads, const char *parent, const char *model_path);

// The parent's end of one worker process.
class worker_process {
public:
    worker_process() = default;
    worker_process(const worker_process &) = delete;
    worker_process &operator=(const worker_process &) = delete;
    ~worker_process() { stop(); }

    // Starts it and waits until its model is loaded; false with why it failed.
    bool start(const server_config &cfg, std::string &why);
    // The library's answer for the samples: its document (is_document) or its failure's
    // message. False, with why, when the process died or stopped answering: it is reaped
    // and must be started again.
    bool transcribe(const float *samples, size_t n, const std::string &language, bool translate,
                    std::string &text, bool &is_document, std::string &why);
    // True, with how, when it has ended since its last request (it is reaped then).
    bool ended_while_idle(std::string &why);
    // Closes its socket, which ends it, and reaps it.
    void stop();
    // For a stop past its deadline: ends it now, from any thread.
    void kill_now();
    pid_t pid() const { return pid_; }

private:
    std::string reap();  // how it ended
    std::atomic<pid_t> pid_{-1};
    int fd_ = -1;
};

// ---- form.cpp ---------------------------------------------------------------------------
struct upload_form {
    upload_buffer file;                  // the first 'file' part's bytes
    int files = 0;                       // 'file' parts
    int parts = 0;
    // the values of the parameters the server reads, by parameter; the others' are dropped
    // (each part's entry stays, empty, so that a repeat is seen)
    std::map<std::string, std::vector<std::string>> fields;
    bool over_budget = false;            // the file would pass the uploads' shared budget
    bool refused = false;                // a part the form may not have came; refusal says why
    answer refusal;
    // the piece before, to tell a part's next piece from the next part
    long long pieces = 0;
    std::string last_name, last_filename;
    uint64_t last_end = 0;
    std::string *current = nullptr;      // the value the pieces of a field go to; null: dropped
};

// One call of libmicrohttpd's post-processor iterator. False once the form is refused (a
// part without a name, a second file, a parameter sent twice, too many parts): reading it
// may stop.
bool form_take(upload_form &f, const char *name, const char *filename, const char *data, uint64_t off,
               size_t size);

// The job the whole form asks for, its file moved into it; false with the answer that
// refuses it (no file, a bad value, a parameter the server cannot honour).
bool form_to_job(upload_form &f, job_request &job, answer &out);

// ---- http.cpp ---------------------------------------------------------------------------
// Binds and starts serving; returns the port bound, or -1 with a message logged.
int http_start(const server_config &cfg);
// Closes the listening socket: new connections are refused from here on.
void http_stop_accepting();
// Waits (at most `seconds`) until no request is being answered, then ends every connection.
void http_stop(double seconds);

#endif
