// The output file: written under a temporary name in the output's own folder (so that the
// rename is atomic), renamed into place only when complete, removed on every other way out.

#include "quantize.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

namespace quantize {

namespace {

// The temporary file a signal handler removes: a fixed buffer, since the handler may only
// call what is async-signal-safe, and an interrupted quantisation of large-v3 would
// otherwise leave gigabytes behind under a name no one looks for. SIGABRT too, which one
// of ggml's assertions raises.
char g_temp[4096];

void remove_temp_and_reraise(int sig) {
    if (g_temp[0]) {
        unlink(g_temp);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

void remove_temp_on_signals(const std::string & temp) {
    if (temp.size() >= sizeof g_temp) {
        return;
    }
    std::memcpy(g_temp, temp.c_str(), temp.size() + 1);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGABRT}) {
        signal(sig, remove_temp_and_reraise);
    }
}

void forget_temp() {
    g_temp[0] = '\0';
}

std::string folder_of(const std::string & path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) {
        return ".";
    }
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string base_of(const std::string & path) {
    const size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

} // namespace

output_file::output_file(const std::string & path) : path_(path) {
    struct stat st;
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        throw failure(path + " is a folder; give the output file's path");
    }
    const std::string folder = folder_of(path);
    // the process id keeps two runs on one output apart; O_EXCL, a stale file of a killed run
    int fd = -1;
    for (int attempt = 0; fd < 0 && attempt < 100; ++attempt) {
        temp_ = folder + "/." + base_of(path) + ".part-" + std::to_string(getpid()) +
                (attempt ? "-" + std::to_string(attempt) : "");
        fd = open(temp_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0666);
        if (fd < 0 && errno != EEXIST) {
            throw failure("cannot write in " + folder + ": " + std::strerror(errno));
        }
    }
    if (fd < 0) {
        throw failure("cannot write in " + folder + ": " + std::strerror(EEXIST));
    }
    remove_temp_on_signals(temp_);
    f_ = fdopen(fd, "wb");
    if (!f_) {
        const int err = errno;
        close(fd);
        unlink(temp_.c_str());
        forget_temp();
        throw failure("cannot write " + path + ": " + std::strerror(err));
    }
}

output_file::~output_file() {
    if (f_) {
        std::fclose(f_);
        unlink(temp_.c_str());
        forget_temp();
    }
}

void output_file::write(const void * data, size_t n) {
    if (std::fwrite(data, 1, n, f_) != n) {
        throw failure("cannot write " + path_ + ": " + std::strerror(errno));
    }
}

// Flushed to the disk before the rename, so that a crash just after cannot leave a file of
// the right name with its end missing.
void output_file::commit() {
    const bool flushed = std::fflush(f_) == 0 && fsync(fileno(f_)) == 0;
    const int err = errno;
    const bool closed = std::fclose(f_) == 0;
    f_ = nullptr;
    if (!flushed || !closed || rename(temp_.c_str(), path_.c_str()) != 0) {
        const int why = !flushed ? err : errno;
        unlink(temp_.c_str());
        forget_temp();
        throw failure("cannot write " + path_ + ": " + std::strerror(why));
    }
    forget_temp();
}

} // namespace quantize
