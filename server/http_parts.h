// What the HTTP units share of one connection and one request: http.cpp (the daemon and
// each request's life), deadlines.cpp (the watchdog) and request.cpp (what a request's
// head and body decide). It names libmicrohttpd's types, so it stays apart from server.h,
// which the queue, the worker and the fuzzer's stand-ins include too.
#ifndef QUILLON_SERVER_HTTP_PARTS_H
#define QUILLON_SERVER_HTTP_PARTS_H

#include <microhttpd.h>

#include <chrono>
#include <string>

#include "server.h"

namespace http {

using steady = std::chrono::steady_clock;

// The options the server was started with; set by http_start before the daemon runs.
const server_config &config();

// ---- deadlines.cpp ----------------------------------------------------------------------

enum class phase { head, body, answering };

struct connection_watch {
    int fd = -1;
    std::string peer;
    phase at = phase::head;
    steady::time_point since = steady::now();
    bool served_a_request = false;
    bool dropped = false;
};

// libmicrohttpd's connection notifier: a connection's watch, from its start to its close.
void on_connection(void *, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code);
connection_watch *watch_of(MHD_Connection *c);
// The client's address as text; "-" when it cannot be told.
std::string peer_of(MHD_Connection *c);

void enter_phase(connection_watch *w, phase p);
struct request;
// The request's upload is in: its answer is being worked out, which the stop waits for.
void answering_begun(request *r);
// The request is over; the connection's next head has its deadline from now.
void request_ended(request *r);

void deadlines_start();
// Waits (at most `seconds`) until no request is being answered, then stops the watchdog.
void deadlines_stop(double seconds);

// ---- request.cpp ------------------------------------------------------------------------

struct request {
    std::string method = "-", path, peer;
    bool head_seen = false;  // the access handler has been called
    bool http11 = false;     // may be sent an interim answer
    connection_watch *watch = nullptr;
    bool answering = false;  // counted by answering_begun
    int status = 0;          // 0 until an answer is queued
    job_outcome outcome;
    // the upload
    MHD_PostProcessor *post = nullptr;
    size_t received = 0;
    bool too_large = false;
    bool malformed = false;
    upload_form form;
    job_request job;
    answer early;  // decided by the head, sent in the next call
    bool answered_early = false;
};

// libmicrohttpd's access handler: called for the head, for each piece of the body, and
// once more after it.
MHD_Result on_request(void *, MHD_Connection *c, const char *url, const char *method, const char *version,
                      const char *upload_data, size_t *upload_size, void **req_cls);

answer too_large_answer();

}  // namespace http

#endif
