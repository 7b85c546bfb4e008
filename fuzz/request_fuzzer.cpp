// libFuzzer target for quillon-server's requests: the server's HTTP unit (routes, framing,
// the form's parts and fields, the answers) runs in this process on 127.0.0.1, behind it a
// queue that answers at once instead of transcribing, and each input is one request sent
// to it over a socket. libmicrohttpd parses the head and runs its post processor over the
// body, as in the server, so a body reaches the form's handling in the pieces it makes.
//
// An input is a flags byte, a seed byte for chunk sizes, then the head's own lines and the
// body, parted by the first empty line (all body when there is none, under a multipart
// head). Flags: 1, send the body chunked, in pieces of sizes drawn from the seed; 2, add
// its Content-Length (unless chunked). Every request has Connection: close.
//
// What must hold: the process survives (the sanitizers watch the server's threads), every
// request is answered or closed within seconds, and what comes back is HTTP answers one
// after another, nothing after one that says it closes, each of the server's errors in
// OpenAI's shape.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <yyjson.h>

#include "server.h"

namespace {

server_config g_config;
int g_port = -1;

[[noreturn]] void fail(const char *why, const std::string &got)
{
    fprintf(stderr, "request_fuzzer: %s\n---- answer (%zu bytes):\n%.*s\n", why, got.size(),
            (int)std::min<size_t>(got.size(), 2000), got.data());
    abort();
}

std::string chunked(const std::string &body, uint8_t seed)
{
    std::string out;
    uint32_t state = seed * 2654435761u + 1;
    for (size_t at = 0; at < body.size();) {
        state = state * 1103515245u + 12345u;
        size_t n = std::min(body.size() - at, (size_t)1 + (state >> 16) % 97);
        char size[32];
        snprintf(size, sizeof size, "%zx\r\n", n);
        out += size;
        out.append(body, at, n);
        out += "\r\n";
        at += n;
    }
    return out + "0\r\n\r\n";
}

std::string request_of(const uint8_t *data, size_t size)
{
    uint8_t flags = size > 0 ? data[0] : 0, seed = size > 1 ? data[1] : 0;
    std::string rest(reinterpret_cast<const char *>(data) + std::min<size_t>(size, 2), size - std::min<size_t>(size, 2));
    size_t split = rest.find("\r\n\r\n");
    std::string head = split == std::string::npos ? "Content-Type: multipart/form-data; boundary=b\r\n"
                                                  : rest.substr(0, split + 2);
    std::string body = split == std::string::npos ? rest : rest.substr(split + 4);
    std::string req = "POST /v1/audio/transcriptions HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + head;
    if (flags & 1) {
        req += "Transfer-Encoding: chunked\r\n\r\n" + chunked(body, seed);
    } else {
        if (flags & 2) req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
        req += "\r\n" + body;
    }
    return req;
}

// Everything the server sends until it closes; a server that neither answers nor closes
// within the deadline is a failure of its own.
std::string exchange(const std::string &req)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) abort();
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons((uint16_t)g_port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The client ends its sending first, so each connection leaves a TIME_WAIT behind for a
    // minute: from one source address, a few seconds of requests would use up the ports.
    // Any 127.x.y.z reaches the server on 127.0.0.1.
    static uint32_t source = 0;
    sockaddr_in from = {};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002u + source++ % 0xfffffd);
    bind(fd, (sockaddr *)&from, sizeof from);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (connect(fd, (sockaddr *)&addr, sizeof addr) != 0) {
        if (errno != EINTR) abort();
        // interrupted, the connection goes on: wait for it
        pollfd w = {fd, POLLOUT, 0};
        while (poll(&w, 1, 10000) < 0 && errno == EINTR) {}
        int err = 0;
        socklen_t len = sizeof err;
        if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err) abort();
    }
    for (size_t sent = 0; sent < req.size();) {
        ssize_t n = send(fd, req.data() + sent, req.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // answered and closed before the whole request went
        sent += (size_t)n;
    }
    shutdown(fd, SHUT_WR);
    std::string got;
    char buf[65536];
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        int ready = left.count() > 0 ? poll(&p, 1, (int)left.count()) : 0;
        if (ready < 0 && errno == EINTR) continue;  // libFuzzer's -timeout alarm
        if (ready <= 0) {
            close(fd);
            fail("no answer and no close within 10 s", got);
        }
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got.append(buf, (size_t)n);
    }
    close(fd);
    return got;
}

std::string header_of(const std::string &head, const char *name)
{
    size_t n = strlen(name);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        if (head.size() >= at + 2 + n + 1 && strncasecmp(head.c_str() + at + 2, name, n) == 0 && head[at + 2 + n] == ':') {
            size_t v = head.find_first_not_of(' ', at + 3 + n), end = head.find("\r\n", at + 2);
            return head.substr(v, (end == std::string::npos ? head.size() : end) - v);
        }
    }
    return "";
}

bool openai_error(const std::string &body)
{
    yyjson_doc *doc = yyjson_read(body.data(), body.size(), 0);
    yyjson_val *err = yyjson_obj_get(yyjson_doc_get_root(doc), "error");
    yyjson_val *message = yyjson_obj_get(err, "message"), *type = yyjson_obj_get(err, "type");
    bool ok = yyjson_is_str(message) && yyjson_get_len(message) > 0 && yyjson_is_str(type) &&
              yyjson_obj_get(err, "param") && yyjson_obj_get(err, "code");
    yyjson_doc_free(doc);
    return ok;
}

void check_answers(const std::string &got)
{
    size_t at = 0;
    while (at < got.size()) {
        size_t end = got.find("\r\n\r\n", at);
        if (got.compare(at, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) fail("not an HTTP answer", got);
        std::string head = got.substr(at, end + 2 - at);
        int status = atoi(head.c_str() + 9);
        at = end + 4;
        if (status == 100) continue;
        std::string length = header_of(head, "Content-Length");
        if (length.empty()) fail("an answer without Content-Length", got);
        size_t n = strtoull(length.c_str(), nullptr, 10);
        if (got.size() - at < n) fail("an answer shorter than its Content-Length", got);
        std::string body = got.substr(at, n);
        at += n;
        if (status >= 400 && header_of(head, "Content-Type") == "application/json" && !openai_error(body))
            fail("an error not in OpenAI's shape", got);
        if (strcasecmp(header_of(head, "Connection").c_str(), "close") == 0 && at != got.size())
            fail("bytes after an answer that closes the connection", got);
    }
}

}  // namespace

// What the server would log: nothing here, where millions of requests go by.
void server_log(const char *, ...) {}

// The queue, answering at once: what reaches it must be a job the form allowed.
job_outcome jobs_run(job_request &&req, const std::function<bool()> &)
{
    if (req.upload.empty()) abort();
    if (req.format < ANSWER_JSON || req.format > ANSWER_VERBOSE_JSON) abort();
    for (unsigned char ch : req.language)
        if (!isalpha(ch)) abort();
    job_outcome out;
    out.reply.content_type = "application/json";
    out.reply.body = "{\"text\":\"" + std::to_string(req.upload.size()) + " bytes\"}";
    out.audio_seconds = out.wait_seconds = out.transcribe_seconds = 0;
    return out;
}

int jobs_retry_after()
{
    return 1;
}

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    g_config.port = 0;
    g_config.max_upload_bytes = 1 << 20;
    g_config.max_uploads_bytes = 4u << 20;
    g_config.max_connections = 16;
    g_config.header_timeout = 5;
    g_config.body_timeout = 5;
    g_config.api_key = "";
    uploads_set_budget(g_config.max_uploads_bytes);
    g_port = http_start(g_config);
    if (g_port <= 0) abort();
    // libFuzzer ends with exit(): the server's threads must be stopped before their destructors run
    atexit([] { http_stop(0); });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_answers(exchange(request_of(data, size)));
    return 0;
}
