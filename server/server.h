// quillon-server's units, one section each: what they reach in one another.
//
//   main.cpp     options, signals, the model, start and orderly stop
//   http.cpp     libmicrohttpd: routing, the key, uploads, limits, deadlines, access log
//   jobs.cpp     the bounded queue and the one worker that decodes and transcribes
//   answers.cpp  a result document in each of OpenAI's response formats; the error shape
#ifndef QUILLON_SERVER_H
#define QUILLON_SERVER_H

#include <cstddef>
#include <string>

struct server_config {
    std::string model_path;
    std::string model_id;  // the model file's name without its extension, as /v1/models lists it
    long long model_created = 0;
    std::string host = "127.0.0.1";
    int port = 8080;
    int queue = 8;                  // requests that may wait behind the running one
    size_t max_upload_bytes = 25u << 20;
    double max_audio_seconds = 3600;
    int max_connections = 64;
    double header_timeout = 10;     // for a request's whole head, from its first byte's chance
    double body_timeout = 60;       // for its whole body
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

// {"status":"ok"} and the one-model list.
answer health_answer();
answer models_answer(const server_config &cfg);

// ---- jobs.cpp ---------------------------------------------------------------------------
struct job_request {
    std::string upload;     // the file's bytes; given up once decoded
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

// Starts the worker. Call once, after the model is loaded.
void jobs_start(const server_config &cfg);

// Queues the request and waits for its outcome. While it waits, the connection's socket
// `client_fd` is watched: a client that hangs up gives its place back. A full queue, or a
// server that is stopping, answers 503 at once.
job_outcome jobs_run(job_request &&req, int client_fd);

// Stops taking requests, answers every queued one with 503, lets the running one end and
// joins the worker.
void jobs_stop();

// ---- http.cpp ---------------------------------------------------------------------------
// Binds and starts serving; returns the port bound, or -1 with a message logged.
int http_start(const server_config &cfg);
// Closes the listening socket: new connections are refused from here on.
void http_stop_accepting();
// Waits (at most `seconds`) until no request is being answered, then ends every connection.
void http_stop(double seconds);

#endif
