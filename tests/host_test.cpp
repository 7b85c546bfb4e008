// The library as the programs that load it meet it: a host that forks, limits on the
// threads a process may start, and paths that are not regular files. Every test runs in a
// process of its own; an alarm ends any test that hangs, so a hang fails instead of
// stalling the suite.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "model_support.h"

// The leak checker of the sanitizer builds runs at exit(); in a child that exits with
// the runtime's pool at work on purpose, it would count memory that only the pool's
// threads still reach.
static bool g_exiting_on_purpose = false;
extern "C" int __lsan_is_turned_off() { return g_exiting_on_purpose; }

namespace {

const int k_threads = 4;
const bool g_threads_set = setenv("QUILLON_THREADS", std::to_string(k_threads).c_str(), 1) == 0;

class Host : public ::testing::Test {
  protected:
    void SetUp() override {
        alarm(120);
        ASSERT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0) << quillon_last_error();
    }
    void TearDown() override {
        quillon_unload();
        alarm(0);
    }
};

std::string read_all(int fd) {
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    return out;
}

int threads_of_this_process() {
    FILE *f = fopen("/proc/self/status", "r");
    char line[256];
    int n = -1;
    while (f && fgets(line, sizeof line, f))
        if (strncmp(line, "Threads:", 8) == 0) n = atoi(line + 8);
    if (f) fclose(f);
    return n;
}

// Runs child() in a forked process, which writes its answer to the pipe; gives up after
// `seconds` (killing the child) and returns what it wrote, and its exit status in *status.
template <class F> std::string in_child(F child, int seconds, int *status) {
    int fds[2];
    if (pipe(fds) != 0) return "<no pipe>";
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        alarm(unsigned(seconds));
        std::string answer = child();
        ssize_t ignored = write(fds[1], answer.data(), answer.size());
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    pollfd p = {fds[0], POLLIN, 0};
    std::string answer;
    if (poll(&p, 1, seconds * 1000) == 1) answer = read_all(fds[0]);
    close(fds[0]);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (waitpid(pid, status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, status, 0);
            return "<hung>";
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return answer;
}

// The child transcribes the same samples as the parent did, has the full thread pool
// working for it, and can unload afterwards.
TEST_F(Host, ForkedChildTranscribesLikeItsParent) {
    auto pcm = tone(3);
    const std::string expected = transcribe(pcm, "auto");
    ASSERT_TRUE(is_result_document(expected)) << expected;
    struct fork_case {
        const char *name;
        bool busy_parent;  // another thread transcribes in a loop while the host forks
    };
    for (const fork_case &c : {fork_case{"after transcriptions", false},
                               fork_case{"while another thread transcribes", true}}) {
        std::atomic<bool> stop{false};
        std::thread other;
        if (c.busy_parent) {
            other = std::thread([&] {
                while (!stop) quillon_free_string(quillon_transcribe_pcm(pcm.data(), int(pcm.size()), "auto", 0));
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (int round = 0; round < 3; round++) {
            int status = -1;
            std::string answer = in_child([&] {
                std::string doc = transcribe(pcm, "auto");
                int threads = threads_of_this_process();
                quillon_unload();
                return std::to_string(threads) + " " + doc;
            }, 60, &status);
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << c.name << ": status " << status;
            size_t space = answer.find(' ');
            ASSERT_NE(space, std::string::npos) << c.name << ": " << answer;
            EXPECT_EQ(answer.substr(space + 1), expected) << c.name;
            EXPECT_GE(atoi(answer.c_str()), k_threads) << c.name << ": the child computes on its full pool";
        }
        stop = true;
        if (other.joinable()) other.join();
    }
}

TEST_F(Host, ThreadCountBeyondWhatGgmlSupportsIsCapped) {
    setenv("QUILLON_THREADS", "40000", 1);
    std::string doc = transcribe(tone(1), "en");
    setenv("QUILLON_THREADS", std::to_string(k_threads).c_str(), 1);
    EXPECT_TRUE(is_result_document(doc)) << doc;
}

// A task limit lower than the threads a transcription needs gives an error document, in
// a child whose limit is its own; the model stays usable with fewer threads. Root is not
// held to the limit, so a child run as root first becomes an unprivileged user.
TEST_F(Host, TaskLimitGivesAnErrorDocumentNotAnAbort) {
    int status = -1;
    std::string answer = in_child([] {
        if (geteuid() == 0) {
            const passwd *nobody = getpwnam("nobody");
            if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) return std::string("<no setuid>");
        }
        rlimit few = {4, 4};
        if (setrlimit(RLIMIT_NPROC, &few) != 0) return std::string("<no rlimit>");
        setenv("QUILLON_THREADS", "8", 1);
        std::string refused = transcribe(tone(1), "en");
        setenv("QUILLON_THREADS", "1", 1);
        std::string one = transcribe(tone(1), "en");
        return refused + "\n" + (is_result_document(one) ? "one thread works" : one);
    }, 60, &status);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status << ": " << answer;
    EXPECT_EQ(answer.substr(0, answer.find('\n')),
              error_doc("cannot start 8 threads: Resource temporarily unavailable (set QUILLON_THREADS lower)"));
    EXPECT_EQ(answer.substr(answer.find('\n') + 1), "one thread works");
}

// A host that calls exit() while another of its threads transcribes ends with its own
// status: the exit waits for the transcription instead of destroying the speech library's
// statics under it (SIGSEGV in about one exit in three on the digits model before).
TEST_F(Host, ExitWhileAnotherThreadTranscribesEndsWithItsStatus) {
    alarm(300);  // each exit waits for the rest of its transcription: slow under the sanitizers on two processors
    for (int round = 0; round < 6; round++) {
        int status = -1;
        std::string answer = in_child([round] {
            if (quillon_load(QUILLON_DIGITS_MODEL_PATH) != 0) return std::string("<no load>");
            static const std::vector<float> pcm = tone(12);  // two windows, 0.4 s at 4 threads here
            std::thread([] { quillon_free_string(quillon_transcribe_pcm(pcm.data(), int(pcm.size()), "en", 0)); })
                .detach();
            std::this_thread::sleep_for(std::chrono::milliseconds(50 + 40 * round));
            g_exiting_on_purpose = true;
            exit(7);
            return std::string();
        }, 60, &status);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7)
            << "round " << round << ": " << (WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : answer);
    }
}

// Paths that are not regular files fail at once, without blocking, and a model path of
// that kind holds up no other thread.
class OddFiles : public Host {
  protected:
    std::string dir;
    void SetUp() override {
        Host::SetUp();
        char tmpl[] = "/tmp/quillon-host-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        ASSERT_EQ(mkfifo((dir + "/fifo").c_str(), 0600), 0);
        ASSERT_EQ(mkdir((dir + "/folder").c_str(), 0700), 0);
    }
    void TearDown() override {
        unlink((dir + "/fifo").c_str());
        rmdir((dir + "/folder").c_str());
        rmdir(dir.c_str());
        Host::TearDown();
    }
    std::vector<std::string> odd_paths() const { return {dir + "/fifo", dir + "/folder", "/dev/zero"}; }
};

TEST_F(OddFiles, AsWavPathCannotBeStatted) {
    for (const std::string &path : odd_paths()) {
        auto start = std::chrono::steady_clock::now();
        std::string doc = take(quillon_transcribe_file(path.c_str(), "en", 0));
        EXPECT_EQ(doc, error_doc("cannot stat file: " + path));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
    }
}

TEST_F(OddFiles, AsModelPathFailsLikeAnyFailedLoad) {
    for (const std::string &path : odd_paths()) {
        ASSERT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(quillon_load(path.c_str()), -1) << path;
        EXPECT_EQ(std::string(quillon_last_error()), "failed to load whisper model: " + path);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << path;
        EXPECT_EQ(transcribe(tone(1), "en"), error_doc(k_no_model)) << "the old model was freed first";
    }
}

} // namespace
