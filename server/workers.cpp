// Worker processes, for --workers K above 1: each is this program started again in its
// worker mode, holding a model of its own, and transcribing what it is sent over a
// socket pair, one request at a time. The parent keeps HTTP, the queue and decoding; a
// worker only ever sees samples.
//
// A worker is fork+exec'd, not merely forked, so that it inherits neither libmicrohttpd's
// threads nor an OpenMP pool that a forked child could not use. It dies with the parent
// (PR_SET_PDEATHSIG), and leaves the ending signals to the parent, which drains the
// workers itself: a Ctrl-C reaches the whole process group, workers included.
//
// On the socket, every integer is in the machine's own order (both ends are one program):
//   ready      worker -> parent  u8 loaded (1) or not (0), u64 length, the failure's text
//   request    parent -> worker  u32 length, language (empty: detect), u8 translate,
//                                u64 samples, the samples as 32-bit floats
//   result     worker -> parent  u8 document (1) or failure (0), u64 length, its text
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillon.h"
#include "server.h"

namespace {

// The descriptor a worker finds its end of the socket pair on.
constexpr int worker_fd = 3;

bool write_all(int fd, const void *data, size_t size)
{
    const char *p = static_cast<const char *>(data);
    while (size > 0) {
        ssize_t n = send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

bool read_all(int fd, void *data, size_t size)
{
    char *p = static_cast<char *>(data);
    while (size > 0) {
        ssize_t n = read(fd, p, size);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        p += n;
        size -= (size_t)n;
    }
    return true;
}

template <typename T> bool write_value(int fd, T v) { return write_all(fd, &v, sizeof v); }
template <typename T> bool read_value(int fd, T &v) { return read_all(fd, &v, sizeof v); }

bool write_text(int fd, uint8_t flag, const char *text)
{
    uint64_t n = text ? strlen(text) : 0;
    return write_value(fd, flag) && write_value(fd, n) && write_all(fd, text, n);
}

// A length read off the socket is trusted only this far: a result is a JSON document.
constexpr uint64_t most_text_bytes = 1ull << 32;

bool read_text(int fd, uint8_t &flag, std::string &text)
{
    uint64_t n;
    if (!read_value(fd, flag) || !read_value(fd, n) || n > most_text_bytes) return false;
    text.resize(n);
    return read_all(fd, &text[0], n);
}

// "exited with status 3", "killed by signal 9 (Killed)"
std::string how_it_ended(int status)
{
    if (WIFSIGNALED(status))
        return "killed by signal " + std::to_string(WTERMSIG(status)) + " (" + strsignal(WTERMSIG(status)) + ")";
    if (WIFEXITED(status)) return "exited with status " + std::to_string(WEXITSTATUS(status));
    return "ended";
}

// One request off the socket, transcribed; false once the parent has closed its end.
bool serve_one(int fd, std::vector<float> &samples)
{
    uint32_t language_bytes;
    if (!read_value(fd, language_bytes) || language_bytes > 64) return false;
    std::string language(language_bytes, '\0');
    uint8_t translate;
    uint64_t n;
    if (!read_all(fd, &language[0], language_bytes) || !read_value(fd, translate) || !read_value(fd, n) ||
        n > (uint64_t)INT32_MAX)
        return false;
    samples.resize(n);
    if (!read_all(fd, samples.data(), n * sizeof(float))) return false;
    char *doc = quillon_transcribe_pcm(samples.data(), (int)n, language.empty() ? nullptr : language.c_str(),
                                       translate != 0);
    samples = std::vector<float>();
    bool sent = doc ? write_text(fd, 1, doc) : write_text(fd, 0, quillon_last_error());
    quillon_free_string(doc);
    // whisper.cpp's buffers of this request go back to the system, as the in-process
    // worker's do
    malloc_trim(0);
    return sent;
}

}  // namespace

int worker_main(const char *threads, const char *parent, const char *model_path)
{
    signal(SIGTERM, SIG_IGN);
    signal(SIGINT, SIG_IGN);
    signal(SIGPIPE, SIG_IGN);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    // the parent ended before the line above (it may be process 1 itself, in a container)
    if (std::to_string(getppid()) != parent) return 1;
    if (*threads) setenv("QUILLON_THREADS", threads, 1);
    if (quillon_load(model_path) != 0) {
        write_text(worker_fd, 0, quillon_last_error());
        return 1;
    }
    if (!write_text(worker_fd, 1, "")) return 1;
    std::vector<float> samples;
    while (serve_one(worker_fd, samples)) continue;
    quillon_unload();
    return 0;
}

bool worker_process::start(const server_config &cfg, std::string &why)
{
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
        why = std::string("cannot make a socket pair: ") + strerror(errno);
        return false;
    }
    // everything the child needs is made before fork(): between fork and exec in a process
    // with threads, only async-signal-safe calls are allowed
    std::string threads = cfg.worker_threads > 0 ? std::to_string(cfg.worker_threads) : "";
    std::string parent = std::to_string(getpid());
    const char *argv[] = {"quillon-server", worker_mode_option, threads.c_str(), parent.c_str(),
                          cfg.model_path.c_str(), nullptr};
    pid_t child = fork();
    if (child < 0) {
        why = std::string("cannot start a worker process: ") + strerror(errno);
        close(fds[0]);
        close(fds[1]);
        return false;
    }
    if (child == 0) {
        // dup2 onto the same descriptor would keep its close-on-exec flag
        int end = fds[1] == worker_fd ? dup(fds[1]) : fds[1];
        if (end < 0 || dup2(end, worker_fd) < 0) _exit(127);
        execv("/proc/self/exe", const_cast<char *const *>(argv));
        _exit(127);
    }
    close(fds[1]);
    pid_ = child;
    fd_ = fds[0];
    uint8_t loaded;
    std::string failure;
    if (read_text(fd_, loaded, failure) && loaded) return true;
    why = failure.empty() ? "the worker process " + reap() : failure;
    reap();
    return false;
}

bool worker_process::transcribe(const float *samples, size_t n, const std::string &language, bool translate,
                                std::string &text, bool &is_document, std::string &why)
{
    uint8_t flag = 0;
    bool sent = write_value(fd_, (uint32_t)language.size()) && write_all(fd_, language.data(), language.size()) &&
                write_value(fd_, (uint8_t)translate) && write_value(fd_, (uint64_t)n) &&
                write_all(fd_, samples, n * sizeof(float));
    if (sent && read_text(fd_, flag, text)) {
        is_document = flag != 0;
        return true;
    }
    // it does not answer: it has ended, or is past trusting
    kill(pid_, SIGKILL);
    why = "the worker process " + std::to_string(pid_) + " transcribing it ";
    why += reap();
    return false;
}

std::string worker_process::reap()
{
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    if (pid_ <= 0) return "ended";
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) continue;
    pid_ = -1;
    return how_it_ended(status);
}

bool worker_process::ended_while_idle(std::string &why)
{
    // an idle worker never writes: anything to read, or a hang-up, is its end
    struct pollfd p = {fd_, POLLIN, 0};
    if (fd_ >= 0 && poll(&p, 1, 0) == 0) return false;
    kill(pid_, SIGKILL);
    why = "the worker process " + std::to_string(pid_) + " ";
    why += reap() + " while idle";
    return true;
}

void worker_process::stop()
{
    // the end of its socket is its cue to unload and exit
    reap();
}

void worker_process::kill_now()
{
    if (pid_ > 0) kill(pid_, SIGKILL);
}
