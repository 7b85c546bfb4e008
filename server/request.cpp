// What one request to quillon-server decides, its own unit apart from the daemon that
// carries it: the key, the route, the body's framing, the upload as it arrives, the form
// it makes, and the wait in the queue for the answer, with a look now and then at whether
// the client is still there.
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "http_parts.h"

namespace http {

answer too_large_answer()
{
    return error_answer(413, "the upload is larger than the server's limit of " +
                                 std::to_string(config().max_upload_bytes >> 20) + " MiB",
                        "file", "file_too_large");
}

namespace {

constexpr size_t post_buffer_bytes = 64 * 1024;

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
    if (config().api_key.empty()) return true;
    const char *auth = header(c, MHD_HTTP_HEADER_AUTHORIZATION);
    if (!auth || strncasecmp(auth, "Bearer ", 7) != 0) return false;
    const char *token = auth + 7;
    while (*token == ' ') token++;
    return same_secret(token, config().api_key);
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
        out = models_answer(config());
        return true;
    }
    r->job.translate = translate;
    const char *length = header(c, MHD_HTTP_HEADER_CONTENT_LENGTH);
    unsigned long long declared = length ? strtoull(length, nullptr, 10) : 0;
    if (declared > config().max_upload_bytes) {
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
    if (r->received > config().max_upload_bytes) {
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
                           (length && strtoull(length, nullptr, 10) > config().max_upload_bytes));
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

}  // namespace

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
    answering_begun(r);
    if (answer_from_form(r, a)) return send_answer(c, r, a);

    // The wait may be long; libmicrohttpd's inactivity time-out must not end the connection
    // while its answer is being worked out.
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, 0u);
    int fd = socket_of(c);
    bool probed = false;
    r->outcome = jobs_run(std::move(r->job), [&] { return client_left(fd, r->http11, probed); });
    MHD_set_connection_option(c, MHD_CONNECTION_OPTION_TIMEOUT, (unsigned)std::ceil(config().header_timeout));
    if (r->outcome.client_gone) return MHD_NO;
    return send_answer(c, r, r->outcome.reply);
}

}  // namespace http
