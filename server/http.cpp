// HTTP, through GNU libmicrohttpd: one thread per connection, so that a request may wait
// for its turn in the queue inside its own handler while /health is answered on another.
//
// This unit is the daemon and each request's life in it: its start and orderly stop, a
// request from its first line to its end and its line in the access log, and what
// libmicrohttpd logs, where it would refuse a head badly. What a request decides is in
// request.cpp; the connections' deadlines are in deadlines.cpp.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <string>
#include <thread>

#include "http_parts.h"

namespace http {
namespace {

const server_config *g_cfg;
MHD_Daemon *g_daemon;
MHD_socket g_listener = MHD_INVALID_SOCKET;  // once quiesced: ours to close after the stop

// ---- one request's life -----------------------------------------------------------------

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
    request_ended(r);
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

const server_config &config()
{
    return *g_cfg;
}

}  // namespace http

using namespace http;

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
    deadlines_start();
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
    deadlines_stop(seconds);
    MHD_stop_daemon(g_daemon);
    g_daemon = nullptr;
    if (g_listener != MHD_INVALID_SOCKET) close(g_listener);
    g_listener = MHD_INVALID_SOCKET;
}
