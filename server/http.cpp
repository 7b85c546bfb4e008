// HTTP, through GNU libmicrohttpd: one thread per connection, so that a request may wait
// for its turn in the queue inside its own handler while /health is answered on another.
//
// libmicrohttpd's own time-out counts inactivity, which a client sending one byte a second
// never reaches. A watchdog therefore gives each connection a deadline for its request's
// head and one for its body, and shuts down the socket of one that misses it; libmicrohttpd
// then sees the end of the connection and closes it as it would any other.
#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <microhttpd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "server.h"

namespace {

using steady = std::chrono::steady_clock;

const server_config *g_cfg;
MHD_Daemon *g_daemon;
MHD_socket g_listener = MHD_INVALID_SOCKET;  // once quiesced: ours to close after the stop

constexpr size_t post_buffer_bytes = 64 * 1024;

// ---- deadlines --------------------------------------------------------------------------

enum class phase { head, body, answering };

struct connection_watch {
    int fd = -1;
    std::string peer;
    phase at = phase::head;
    steady::time_point since = steady::now();
    bool served_a_request = false;
    bool dropped = false;
};

std::mutex g_watch_mu;
std::condition_variable g_watch_cv;
std::set<connection_watch *> g_connections;
int g_answering = 0;  // requests past their upload whose answer has not yet gone out
bool g_watchdog_stop = false;
std::thread g_watchdog;

double seconds_since(steady::time_point t)
{
    return std::chrono::duration<double>(steady::now() - t).count();
}

void enter_phase(connection_watch *w, phase p)
{
    if (!w) return;
    std::lock_guard<std::mutex> lock(g_watch_mu);
    w->at = p;
    w->since = steady::now();
}

void watch_deadlines()
{
    std::unique_lock<std::mutex> lock(g_watch_mu);
    while (!g_watchdog_stop) {
        g_watch_cv.wait_for(lock, std::chrono::milliseconds(200));
        for (connection_watch *w : g_connections) {
            double limit = w->at == phase::head ? g_cfg->header_timeout
                         : w->at == phase::body ? g_cfg->body_timeout : INFINITY;
            if (w->dropped || seconds_since(w->since) <= limit) continue;
            w->dropped = true;
            // An idle kept connection ending is routine; a head that never came is worth a line.
            if (!w->served_a_request || w->at == phase::body)
                server_log("%s - - 408 %s not complete within %g s: connection dropped", w->peer.c_str(),
                           w->at == phase::head ? "request head" : "request body", limit);
            shutdown(w->fd, SHUT_RDWR);
        }
    }
}

std::string peer_of(MHD_Connection *c)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CLIENT_ADDRESS);
    char text[INET6_ADDRSTRLEN] = "-";
    if (info && info->client_addr) {
        const sockaddr *sa = info->client_addr;
        if (sa->sa_family == AF_INET)
            inet_ntop(AF_INET, &((const sockaddr_in *)sa)->sin_addr, text, sizeof text);
        else if (sa->sa_family == AF_INET6)
            inet_ntop(AF_INET6, &((const sockaddr_in6 *)sa)->sin6_addr, text, sizeof text);
    }
    return text;
}

void on_connection(void *, MHD_Connection *c, void **socket_context, MHD_ConnectionNotificationCode code)
{
    if (code == MHD_CONNECTION_NOTIFY_STARTED) {
        auto *w = new connection_watch;
        const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
        w->fd = info ? info->connect_fd : -1;
        w->peer = peer_of(c);
        std::lock_guard<std::mutex> lock(g_watch_mu);
        g_connections.insert(w);
        *socket_context = w;
    } else if (code == MHD_CONNECTION_NOTIFY_CLOSED) {
        auto *w = static_cast<connection_watch *>(*socket_context);
        if (!w) return;
        std::lock_guard<std::mutex> lock(g_watch_mu);
        g_connections.erase(w);
        delete w;
        *socket_context = nullptr;
    }
}

connection_watch *watch_of(MHD_Connection *c)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_SOCKET_CONTEXT);
    return info ? static_cast<connection_watch *>(info->socket_context) : nullptr;
}

// ---- one request ------------------------------------------------------------------------

struct request {
    std::string method = "-", path, peer;
    bool head_seen = false;  // the access handler has been called
    bool http11 = false;     // may be sent an interim answer
    connection_watch *watch = nullptr;
    bool answering = false;  // counted in g_answering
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

// The request whose head this connection's thread is reading (one thread per connection).
thread_local request *t_reading;

std::string seconds_or_dash(double s)
{
    if (s < 0) return "-";
    char text[32];
    snprintf(text, sizeof text, "%.3fs", s);
    return text;
}

// A request the server never answered was answered by libmicrohttpd (a head it refuses,
// such as an unknown HTTP version) or by no one: the client left first.
int status_sent(MHD_Connection *c, const request &r)
{
    if (r.status) return r.status;
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_HTTP_STATUS);
    return info && info->http_status ? (int)info->http_status : 499;
}

void log_request(MHD_Connection *c, const request &r)
{
    server_log("%s %s %s %d audio=%s wait=%s transcribe=%s", r.peer.c_str(), printable(r.method).c_str(),
               printable(r.path).c_str(), status_sent(c, r),
               seconds_or_dash(r.outcome.audio_seconds).c_str(), seconds_or_dash(r.outcome.wait_seconds).c_str(),
               seconds_or_dash(r.outcome.transcribe_seconds).c_str());
}

void on_completed(void *, MHD_Connection *c, void **req_cls, MHD_RequestTerminationCode)
{
    auto *r = static_cast<request *>(*req_cls);
    if (!r) return;
    // a head cut off unanswered (by the stop, or the watchdog, which says so itself) is no request
    if (r->head_seen || status_sent(c, *r) != 499) log_request(c, *r);
    if (r->post) MHD_destroy_post_processor(r->post);
    if (t_reading == r) t_reading = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_watch_mu);
        if (r->answering) g_answering--;
        if (r->watch) {
            r->watch->served_a_request = true;
            r->watch->at = phase::head;
            r->watch->since = steady::now();
        }
    }
    g_watch_cv.notify_all();
    delete r;
    *req_cls = nullptr;
}

// Called once the request line is in, before libmicrohttpd may refuse the rest of the
// head on its own; the request exists from here, so that such a refusal is logged too.
void *on_request_line(void *, const char *uri, MHD_Connection *c)
{
    auto *r = new request;
    r->path = uri ? uri : "";
    r->watch = watch_of(c);
    r->peer = r->watch ? r->watch->peer : peer_of(c);
    t_reading = r;
    return r;
}

MHD_Result send_answer(MHD_Connection *c, request *r, const answer &a)
{
    MHD_Response *resp =
        MHD_create_response_from_buffer(a.body.size(), (void *)a.body.data(), MHD_RESPMEM_MUST_COPY);
    if (!resp) return MHD_NO;
    MHD_add_response_header(resp, MHD_HTTP_HEADER_CONTENT_TYPE, a.content_type.c_str());
    if (a.retry_after > 0)
        MHD_add_response_header(resp, MHD_HTTP_HEADER_RETRY_AFTER, std::to_string(a.retry_after).c_str());
    if (a.status == 401) MHD_add_response_header(resp, MHD_HTTP_HEADER_WWW_AUTHENTICATE, "Bearer");
    r->status = a.status;
    MHD_Result ok = MHD_queue_response(c, (unsigned)a.status, resp);
    MHD_destroy_response(resp);
    return ok;
}

const char *header(MHD_Connection *c, const char *name)
{
    return MHD_lookup_connection_value(c, MHD_HEADER_KIND, name);
}

// Takes time that depends on the length of what the client sent, never on the key's
// contents or on where the two first differ.
bool same_secret(const std::string &given, const std::string &key)
{
    unsigned char diff = given.size() != key.size();
    for (size_t i = 0; i < given.size(); i++) diff |= (unsigned char)(given[i] ^ key[i % key.size()]);
    return diff == 0;
}

bool authorized(MHD_Connection *c)
{
    if (g_cfg->api_key.empty()) return true;
    const char *auth = header(c, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!auth || strncasecmp(auth, "Bearer ", 7) != 0) return false;
    const char *token = auth + 7;
    while (*token == ' ') token++;
    return same_secret(token, g_cfg->api_key);
}

bool starts_with_nocase(const char *s, const char *prefix)
{
    return s && strncasecmp(s, prefix, strlen(prefix)) == 0;
}

MHD_Result on_field(void *cls, MHD_ValueKind, const char *key, const char *filename, const char *, const char *,
                    const char *data, uint64_t off, size_t size)
{
    auto *r = static_cast<request *>(cls);
    return form_take(r->form, key, filename, data, off, size) ? MHD_YES : MHD_NO;
}

answer too_large_answer()
{
    return error_answer(413, "the upload is larger than the server's limit of " +
                                 std::to_string(g_cfg->max_upload_bytes >> 20) + " MiB",
                        "file", "file_too_large");
}

answer uploads_full_answer()
{
    answer a = error_answer(503, "the server is busy: the uploads it holds fill the memory it keeps for them; "
                                 "retry later",
                            nullptr, "server_busy");
    a.retry_after = jobs_retry_after();
    return a;
}

// ---- the body's framing ----------------------------------------------------------------

// libmicrohttpd reads a body by its Content-Length, or chunked when Transfer-Encoding is
// exactly "chunked"; under any other transfer coding it would read until the client gave
// up. HTTP asks for 400 where chunked is not the last coding (the body's end cannot be
// found) and 501 for a coding the server does not know; the connection closes after.
bool transfer_coding_refused(MHD_Connection *c, answer &out)
{
    const char *te = header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    if (!te || strcasecmp(te, "chunked") == 0) return false;
    std::string codings = te;
    size_t last = codings.find_last_of(',');
    std::string final_coding = codings.substr(last == std::string::npos ? 0 : last + 1);
    final_coding.erase(0, final_coding.find_first_not_of(" \t"));
    final_coding.erase(final_coding.find_last_not_of(" \t") + 1);
    if (strcasecmp(final_coding.c_str(), "chunked") == 0)
        out = error_answer(501, "Transfer-Encoding '" + printable(codings) +
                                    "' is not supported: send the body as it is, or chunked alone",
                           nullptr, "unsupported_transfer_encoding");
    else
        out = error_answer(400, "Transfer-Encoding '" + printable(codings) +
                                    "' does not end with chunked, so the body's end cannot be found",
                           nullptr, "invalid_transfer_encoding");
    return true;
}

struct length_headers {
    const char *first = nullptr;
    bool differ = false;
};

MHD_Result note_length(void *cls, MHD_ValueKind, const char *key, const char *value)
{
    auto *seen = static_cast<length_headers *>(cls);
    if (strcasecmp(key, MHD_HTTP_HEADER_CONTENT_LENGTH) != 0 || !value) return MHD_YES;
    if (!seen->first) seen->first = value;
    else if (strcmp(seen->first, value) != 0) seen->differ = true;
    return MHD_YES;
}

// libmicrohttpd reads the body by the first of several Content-Length headers; one that
// disagrees with it would be another reader's length for the same bytes.
bool lengths_disagree(MHD_Connection *c, answer &out)
{
    length_headers seen;
    MHD_get_connection_values(c, MHD_HEADER_KIND, note_length, &seen);
    if (!seen.differ) return false;
    out = error_answer(400, "the request has several Content-Length headers that disagree", nullptr,
                       "invalid_content_length");
    return true;
}

// A body whose end cannot be told: answered before it, and the connection closed.
bool framing_refused(MHD_Connection *c, answer &out)
{
    return transfer_coding_refused(c, out) || lengths_disagree(c, out);
}

// What the head alone decides: the key, the route, the body's type and declared size,
// and whether the memory for an upload of that size is free.
// Returns true with an answer when the request ends here.
bool answer_from_head(MHD_Connection *c, request *r, answer &out)
{
    bool transcribe = r->path == "/v1/audio/transcriptions", translate = r->path == "/v1/audio/translations";
    bool known = transcribe || translate || r->path == "/health" || r->path == "/v1/models";
    if (!authorized(c)) {
        out = error_answer(401, "a valid API key is needed: send 'Authorization: Bearer KEY'", nullptr,
                           "invalid_api_key");
        return true;
    }
    if (!known) {
        out = error_answer(404, "no such endpoint: " + printable(r->path), nullptr, "unknown_url");
        return true;
    }
    const char *wanted = transcribe || translate ? MHD_HTTP_METHOD_POST : MHD_HTTP_METHOD_GET;
    if (r->method != wanted) {
        out = error_answer(405, printable(r->path) + " takes " + wanted + " only", nullptr, "method_not_allowed");
        return true;
    }
    if (r->path == "/health") {
        out = health_answer();
        return true;
    }
    if (r->path == "/v1/models") {
        out = models_answer(*g_cfg);
        return true;
    }
    r->job.translate = translate;
    const char *length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    unsigned long long declared = length ? strtoull(length, nullptr, 10) : 0;
    if (declared > g_cfg->max_upload_bytes) {
        out = too_large_answer();
        return true;
    }
    if (!r->form.file.reserve(declared)) {  // the file is part of the body: this is room enough
        out = uploads_full_answer();
        return true;
    }
    if (!starts_with_nocase(header(c, MHD_HTTP_HEADER_CONTENT_TYPE), "multipart/form-data") ||
        !(r->post = MHD_create_post_processor(c, post_buffer_bytes, on_field, r))) {
        out = error_answer(400, "the request must be multipart/form-data with a boundary", nullptr,
                           "invalid_multipart");
        return true;
    }
    return false;
}

// What the whole form decides, before the request takes a place in the queue.
bool answer_from_form(request *r, answer &out)
{
    if (r->too_large) {
        out = too_large_answer();
        return true;
    }
    if (r->form.over_budget) {
        out = uploads_full_answer();
        return true;
    }
    if (r->form.refused) {
        out = r->form.refusal;
        return true;
    }
    if (r->malformed) {
        out = error_answer(400, "the request body is not valid multipart/form-data", nullptr, "invalid_multipart");
        return true;
    }
    return !form_to_job(r->form, r->job, out);
}

void take_upload(request *r, const char *data, size_t size)
{
    r->received += size;
    if (r->received > g_cfg->max_upload_bytes) {
        r->too_large = true;
        r->form.file.release();
    }
    // the rest is read and dropped: no answer can go out mid-body
    if (r->too_large || r->form.over_budget || r->malformed) return;
    if (MHD_post_process(r->post, data, size) != MHD_YES) r->malformed = true;
}

bool has_body(MHD_Connection *c)
{
    const char *length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return header(c, MHD_HTTP_HEADER_TRANSFER_ENCODING) || (length && strtoull(length, nullptr, 10) > 0);
}

// An answer the head decided waits until the body has been read and dropped: a client
// cut off while it still sends sees a broken connection, not the answer, and OpenAI's
// clients retry that as a network failure. Not so for a body declared over the limit,
// not worth reading, nor for a client that waits for 100 Continue before it sends one.
bool answer_before_body(MHD_Connection *c)
{
    const char *expect = header(c, MHD_HTTP_HEADER_EXPECT);
    const char *length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    return has_body(c) && ((expect && strcasecmp(expect, "100-continue") == 0) ||
                           (length && strtoull(length, nullptr, 10) > g_cfg->max_upload_bytes));
}

// The request's socket, for the queue to notice a client that hangs up while it waits.
int socket_of(MHD_Connection *c)
{
    const MHD_ConnectionInfo *info = MHD_get_connection_info(c, MHD_CONNECTION_INFO_CONNECTION_FD);
    return info ? info->connect_fd : -1;
}

// Whether the client of a waiting request has gone. An end of its stream alone does not
// tell: a client may shut down its sending side once its request is out (nc -N does) and
// still read the answer, while one that closed its socket sent the same FIN. So the first
// FIN is answered with an interim 100 Continue, which HTTP/1.1 clients read past: a closed
// socket answers it with a reset, which the next look sees; a half-closed one takes it in.
// An HTTP/1.0 client may not be sent one, and keeps its place until it resets.
bool client_left(int fd, bool may_probe, bool &probed)
{
    if (fd < 0) return false;
    struct pollfd p = {fd, POLLRDHUP, 0};
    if (poll(&p, 1, 0) <= 0) return false;
    if (p.revents & (POLLHUP | POLLERR)) return true;
    if (!(p.revents & POLLRDHUP) || !may_probe || probed) return false;
    probed = true;
    static const char interim[] = "HTTP/1.1 100 Continue\r\n\r\n";
    return send(fd, interim, sizeof interim - 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN &&
           errno != EWOULDBLOCK;
}

MHD_Result on_request(void *, MHD_Connection *c, const char *url, const char *method, const char *version,
                      const char *upload_data, size_t *upload_size, void **req_cls)
{
    auto *r = static_cast<request *>(*req_cls);
    answer a;
    if (!r->head_seen) {
        r->head_seen = true;
        r->method = method;
        r->path = url;
        r->http11 = version && strcmp(version, MHD_HTTP_VERSION_1_1) == 0;
        enter_phase(r->watch, phase::body);
        if (framing_refused(c, a)) return send_answer(c, r, a);
        if (!answer_from_head(c, r, a)) return MHD_YES;
        // Answered in this first call, a request is one whose body libmicrohttpd must
        // drop, so it closes the connection after; otherwise the answer goes out once the
        // body is read, which keeps the connection for the client's next request.
        if (answer_before_body(c)) return send_answer(c, r, a);
        r->form.file.release();
        r->early = std::move(a);
        r->answered_early = true;
        return MHD_YES;
    }
    if (r->status) {  // answered from the head; the rest of the body is dropped
        *upload_size = 0;
        return MHD_YES;
    }
    if (r->answered_early) {  // decided by the head: its body is read and dropped first
        if (*upload_size == 0) return send_answer(c, r, r->early);
        *upload_size = 0;
        return MHD_YES;
    }
    if (*upload_size) {
        take_upload(r, upload_data, *upload_size);
        *upload_size = 0;
        return MHD_YES;
    }
    if (r->post && MHD_destroy_post_processor(r->post) != MHD_YES) r->malformed = true;
    r->post = nullptr;
    enter_phase(r->watch, phase::answering);
    {
        std::lock_guard<std::mutex> lock(g_watch_mu);
        g_answering++;
        r->answering = true;
    }
    if (answer_from_form(r, a)) return send_answer(c, r, a);

    // The wait may be long; libmicrohttpd's inactivity time-out must not end the connection
    // while its answer is being worked out.
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    int fd = socket_of(c);
    bool probed = false;
    r->outcome = jobs_run(std::move(r->job), [&] { return client_left(fd, r->http11, probed); });
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned)std::ceil(g_cfg->header_timeout));
    if (r->outcome.client_gone) return MHD_NO;
    return send_answer(c, r, r->outcome.reply);
}

// ---- libmicrohttpd's own refusals ---------------------------------------------------------

// Sends `a` on the request's socket and ends its sending side, so that nothing the
// library queues after it reaches the client.
void answer_in_the_librarys_stead(request *r, const answer &a)
{
    int fd = r->watch ? r->watch->fd : -1;
    if (fd < 0) return;
    std::string reply = "HTTP/1.1 " + std::to_string(a.status) + (a.status == 413 ? " Content Too Large" : " Bad Request") +
                        "\r\nConnection: close\r\nContent-Type: " + a.content_type +
                        "\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    for (size_t sent = 0, tries = 0; sent < reply.size() && tries < 100; tries++) {
        ssize_t n = send(fd, reply.data() + sent, reply.size() - sent, MSG_NOSIGNAL);
        if (n > 0) sent += (size_t)n;
        else if (n < 0 && errno != EAGAIN && errno != EINTR) break;
        else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    shutdown(fd, SHUT_WR);
    r->status = a.status;
}

// libmicrohttpd 0.9.75 answers a Content-Length that is not all digits ("+5", "0x10",
// " 5 ") or that 64 bits cannot hold with its head sent twice, and before the server sees
// the request. It logs why first, on the connection's own thread: there the server
// answers once, in OpenAI's shape, in its stead.
void refuse_length_for_the_library(const char *fmt)
{
    request *r = t_reading;
    if (!r || r->status || !strstr(fmt, "Content-Length' header")) return;
    if (strstr(fmt, "Too large"))
        answer_in_the_librarys_stead(r, too_large_answer());
    else if (strstr(fmt, "Failed to parse"))
        answer_in_the_librarys_stead(r, error_answer(400, "Content-Length must be a number of bytes in digits alone",
                                                     nullptr, "invalid_content_length"));
}

void on_library_message(void *, const char *fmt, va_list ap)
{
    refuse_length_for_the_library(fmt);
    if (!g_cfg->verbose) return;
    char line[1024];
    vsnprintf(line, sizeof line, fmt, ap);
    size_t n = strlen(line);
    while (n && (line[n - 1] == '\n' || line[n - 1] == '\r')) line[--n] = '\0';
    server_log("libmicrohttpd: %s", line);
}

}  // namespace

int http_start(const server_config &cfg)
{
    g_cfg = &cfg;
    addrinfo hints = {}, *found = nullptr;
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    int rc = getaddrinfo(cfg.host.c_str(), std::to_string(cfg.port).c_str(), &hints, &found);
    if (rc != 0 || !found) {
        server_log("cannot listen on %s: %s", cfg.host.c_str(), gai_strerror(rc));
        return -1;
    }
    unsigned flags = MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_THREAD_PER_CONNECTION | MHD_USE_POLL |
                     MHD_USE_ITC | MHD_USE_ERROR_LOG;
    if (found->ai_family == AF_INET6) flags |= MHD_USE_IPv6;
    errno = 0;
    g_daemon = MHD_start_daemon(
        flags, (uint16_t)cfg.port, nullptr, nullptr, on_request, nullptr,
        MHD_OPTION_EXTERNAL_LOGGER, on_library_message, nullptr,  // first, or earlier options log elsewhere
        MHD_OPTION_SOCK_ADDR, found->ai_addr,
        MHD_OPTION_CONNECTION_LIMIT, (unsigned)cfg.max_connections,
        MHD_OPTION_CONNECTION_TIMEOUT, (unsigned)std::ceil(cfg.header_timeout),
        MHD_OPTION_NOTIFY_COMPLETED, on_completed, nullptr,
        MHD_OPTION_NOTIFY_CONNECTION, on_connection, nullptr,
        MHD_OPTION_URI_LOG_CALLBACK, on_request_line, nullptr,
        MHD_OPTION_END);
    int err = errno;
    freeaddrinfo(found);
    if (!g_daemon) {
        server_log("cannot listen on %s port %d: %s", cfg.host.c_str(), cfg.port,
                   err ? strerror(err) : "libmicrohttpd refused to start");
        return -1;
    }
    g_watchdog = std::thread(watch_deadlines);
    const MHD_DaemonInfo *info = MHD_get_daemon_info(g_daemon, MHD_DAEMON_INFO_BIND_PORT);
    return info ? info->port : cfg.port;
}

void http_stop_accepting()
{
    if (!g_daemon) return;
    // libmicrohttpd's threads may still hold the listening socket until it stops, so it
    // is only shut down here, which refuses new connections at once, and closed after
    g_listener = MHD_quiesce_daemon(g_daemon);
    if (g_listener != MHD_INVALID_SOCKET) shutdown(g_listener, SHUT_RDWR);
}

void http_stop(double seconds)
{
    if (!g_daemon) return;
    {
        std::unique_lock<std::mutex> lock(g_watch_mu);
        g_watch_cv.wait_for(lock, std::chrono::duration<double>(seconds), [] { return g_answering == 0; });
        g_watchdog_stop = true;
    }
    g_watch_cv.notify_all();
    if (g_watchdog.joinable()) g_watchdog.join();
    MHD_stop_daemon(g_daemon);
    g_daemon = nullptr;
    if (g_listener != MHD_INVALID_SOCKET) close(g_listener);
    g_listener = MHD_INVALID_SOCKET;
}
