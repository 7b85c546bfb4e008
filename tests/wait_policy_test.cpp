// How the runtime's workers wait, as a host limited to some processors meets it: busy
// processors it may not use leave the workers spinning, busy processors in its own mask
// make them sleep. Each case runs in a child process pinned to one processor, with
// processes that spin pinned where the case puts them.
#include <gtest/gtest.h>

#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include "model_support.h"

// LLVM's OpenMP runtime; absent with gcc's, whose waits the library does not choose.
extern "C" int kmp_get_blocktime(void) __attribute__((weak));

namespace {

const bool g_threads_set = setenv("QUILLON_THREADS", "2", 1) == 0;

pid_t spin_on(int cpu) {
    pid_t pid = fork();
    if (pid == 0) {
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        sched_setaffinity(0, sizeof one, &one);
        alarm(60);
        for (volatile unsigned long n = 0;; n++) {}
    }
    return pid;
}

// The block time the library chose for a transcription on two threads, from a child
// pinned to `mine` while `spinners` spin on `busy`; -1 if the child failed.
int chosen_blocktime(int mine, int busy, int spinners) {
    std::vector<pid_t> loops;
    for (int i = 0; i < spinners; i++) loops.push_back(spin_on(busy));
    usleep(200 * 1000);  // until the kernel counts them as running
    int fds[2];
    if (pipe(fds) != 0) return -1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        alarm(60);
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(mine, &one);
        int chosen = -1;
        if (sched_setaffinity(0, sizeof one, &one) == 0 &&
            is_result_document(transcribe(tone(1), "en")))
            chosen = kmp_get_blocktime();
        ssize_t ignored = write(fds[1], &chosen, sizeof chosen);
        (void)ignored;
        _exit(0);
    }
    close(fds[1]);
    int chosen = -1;
    if (read(fds[0], &chosen, sizeof chosen) != sizeof chosen) chosen = -1;
    close(fds[0]);
    waitpid(child, nullptr, 0);
    for (pid_t p : loops) {
        kill(p, SIGKILL);
        waitpid(p, nullptr, 0);
    }
    return chosen;
}

TEST(WaitPolicy, SleepsOnlyWhenItsOwnProcessorsAreBusy) {
    if (!kmp_get_blocktime) GTEST_SKIP() << "built on gcc's OpenMP runtime";
    if (getenv("KMP_BLOCKTIME") || getenv("OMP_WAIT_POLICY") || getenv("KMP_LIBRARY"))
        GTEST_SKIP() << "the runtime's own variables are set, so the library leaves the waits alone";
    cpu_set_t all;
    ASSERT_EQ(sched_getaffinity(0, sizeof all, &all), 0);
    std::vector<int> cpus;
    for (int c = 0; c < CPU_SETSIZE; c++)
        if (CPU_ISSET(c, &all)) cpus.push_back(c);
    if (cpus.size() < 2) GTEST_SKIP() << "needs two processors";
    ASSERT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0) << quillon_last_error();

    // Two threads on one processor of its own: room for them, one processor of slack
    // allowed, as long as nothing else runs there. Work of other programs on that
    // processor would rightly make the library sleep, so the case that must spin is tried
    // on up to three processors: one that spins is enough, while a library that counted
    // the spinning processes outside the mask would sleep on every one.
    struct wait_case {
        const char *name;
        bool spinners_on_mine;  // else on another processor, outside the mask
        bool spins;
    };
    const wait_case cases[] = {
        {"two busy processes on a processor outside the mask", false, true},
        {"two busy processes on the mask's processor", true, false},
    };
    const size_t tries = std::min<size_t>(3, cpus.size());
    for (const wait_case &c : cases) {
        int blocktime = -1;
        for (size_t t = 0; t < (c.spins ? tries : 1); t++) {
            const int mine = cpus[t], other = cpus[(t + 1) % cpus.size()];
            blocktime = chosen_blocktime(mine, c.spinners_on_mine ? mine : other, 2);
            ASSERT_GE(blocktime, 0) << c.name << ": the child failed";
            if (blocktime > 0) break;
        }
        if (c.spins) EXPECT_GT(blocktime, 0) << c.name << ": the workers were told to sleep at once";
        else EXPECT_EQ(blocktime, 0) << c.name << ": the workers were left spinning";
    }
    quillon_unload();
}

} // namespace
