// The deadlines of quillon-server's connections, its own unit because it is a thread of
// its own. libmicrohttpd's time-out counts inactivity, which a client sending one byte a
// second never reaches. This watchdog therefore gives each connection a deadline for its
// request's head and one for its body, and shuts down the socket of one that misses it;
// libmicrohttpd then sees the end of the connection and closes it as it would any other.
// It also counts the requests being answered, for the stop to wait for.
#include <arpa/inet.h>
#include <sys/socket.h>

#include <cmath>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "http_parts.h"

namespace http {
namespace {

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

void watch_deadlines()
{
    std::unique_lock<std::mutex> lock(g_watch_mu);
    while (!g_watchdog_stop) {
        g_watch_cv.wait_for(lock, std::chrono::milliseconds(200));
        for (connection_watch *w : g_connections) {
            double limit = w->at == phase::head ? config().header_timeout
                         : w->at == phase::body ? config().body_timeout : INFINITY;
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

}  // namespace

void enter_phase(connection_watch *w, phase p)
{
    if (!w) return;
    std::lock_guard<std::mutex> lock(g_watch_mu);
    w->at = p;
    w->since = steady::now();
}

void answering_begun(request *r)
{
    enter_phase(r->watch, phase::answering);
    std::lock_guard<std::mutex> lock(g_watch_mu);
    g_answering++;
    r->answering = true;
}

void request_ended(request *r)
{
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

void deadlines_start()
{
    g_watchdog = std::thread(watch_deadlines);
}

void deadlines_stop(double seconds)
{
    {
        std::unique_lock<std::mutex> lock(g_watch_mu);
        g_watch_cv.wait_for(lock, std::chrono::duration<double>(seconds), [] { return g_answering == 0; });
        g_watchdog_stop = true;
    }
    g_watch_cv.notify_all();
    if (g_watchdog.joinable()) g_watchdog.join();
}

}  // namespace http
