// The OpenMP runtime inside the library and the threads of a transcription: the fork
// handlers, how many threads a call uses and whether the system lets it start them, and
// how the runtime's workers wait between pieces of work.
//
// The state the fork handlers and the constructor write lives here and nowhere else; the
// request reaches it through the functions declared in quillon_internal.h.

#include "quillon_internal.h"

#include <ggml.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

// ---------------------------------------------------------------------------------
// The runtime and fork
// ---------------------------------------------------------------------------------

// The OpenMP runtime's own interface, declared weak: present with LLVM's runtime (libomp),
// absent with gcc's (libgomp), which the build may be configured to use instead.
extern "C" {
int omp_get_num_procs(void) __attribute__((weak));
void kmp_set_blocktime(int msec) __attribute__((weak));
int kmp_get_blocktime(void) __attribute__((weak));
}

// OpenMP workers known to be alive in the runtime's pool; guarded by g_lock. A forked
// child starts with none.
static int g_pool_workers = 0;
static bool g_forked_child = false;

// How long, in milliseconds, the runtime's workers spin before they sleep when the library
// lets them spin; -1 when the library leaves the waits alone (another runtime, or a host
// that set the runtime's variables).
static int g_spin_blocktime = -1;

// A fork while another thread transcribes or writes the last error would leave the
// child with a lock that nobody will release, so fork waits for both locks and each side
// releases them afterwards. A transcription in progress therefore delays fork until it
// ends, and the child gets the model in a consistent state.
static std::atomic<int> g_forks_waiting{0};

static void lock_for_fork() {
    g_forks_waiting++;
    pthread_mutex_lock(&g_lock);
    g_forks_waiting--;
    pthread_mutex_lock(&g_error_lock);
}

// A host thread that transcribes in a loop takes g_lock again the moment it lets go, and
// a waiting fork would rarely get it; so a fork that waits goes first.
void let_waiting_forks_go_first() {
    while (g_forks_waiting.load()) usleep(200);
}
static void unlock_in_parent() {
    pthread_mutex_unlock(&g_error_lock);
    pthread_mutex_unlock(&g_lock);
}
static void unlock_in_child() {
    g_pool_workers = 0;
    g_forked_child = true;
    pthread_mutex_unlock(&g_error_lock);
    pthread_mutex_unlock(&g_lock);
}

// Fork handlers run their preparations in the reverse order of registration. The OpenMP
// runtime registers its own when it starts, and its preparation takes the lock that every
// parallel region needs; were it to run before ours, ours would wait for a transcription
// that waits for that lock. Starting the runtime first puts its handlers first in line, so
// ours prepare before it.
//
// The runtime reads its variables as it starts, here too; so does the choice of whether
// the library sets how its workers wait (see choose_wait_policy). Later the environment
// no longer tells what the host chose: ggml sets KMP_BLOCKTIME itself when it starts.
__attribute__((constructor)) static void start_openmp_runtime() {
    if (omp_get_num_procs) omp_get_num_procs();
    bool host_chose = getenv("KMP_BLOCKTIME") || getenv("OMP_WAIT_POLICY") || getenv("KMP_LIBRARY");
    if (kmp_set_blocktime && kmp_get_blocktime && !host_chose) g_spin_blocktime = kmp_get_blocktime();
    pthread_atfork(lock_for_fork, unlock_in_parent, unlock_in_child);
}

// ---------------------------------------------------------------------------------
// How many threads, and whether they may start
// ---------------------------------------------------------------------------------

// The processors the machine has online. The default thread count follows this, as the
// library's users were promised, also where taskset or a container's cpuset lets the
// process run on fewer; what that costs is in docs/performance.md, section 4.
static long online_processors() {
    return sysconf(_SC_NPROCESSORS_ONLN);
}

int thread_count(long cpus, const char *env) {
    int t = cpus < 1 ? 4 : int(std::min(cpus, 16L));
    if (env && *env) {
        // only the low 32 bits count: 2^32 + 6 gives 6, as documented, rather than a clamp
        long v = strtol(env, nullptr, 10);
        t = int32_t(uint32_t(static_cast<unsigned long>(v)));
    }
    // ggml keeps per-thread state in arrays of this many entries
    return std::min(std::max(t, 1), GGML_MAX_N_THREADS);
}

int transcription_threads() {
    int threads = thread_count(online_processors(), getenv("QUILLON_THREADS"));
    // gcc's runtime cannot start a thread pool in a forked child, where it would hang
    if (g_forked_child && !kmp_set_blocktime) threads = 1;
    return threads;
}

// whisper.cpp starts n - 1 threads of its own for every call's spectrogram, beside the
// OpenMP runtime's n - 1 workers, and both end the process when a thread cannot be created
// (a joinable std::thread destroyed during unwinding, the runtime's fatal error). So the
// threads a call still needs are started here first, all at once, and released: when the
// system refuses one, the call fails with a message instead of taking the host down.
namespace {
struct thread_gate {
    pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
    pthread_cond_t open = PTHREAD_COND_INITIALIZER;
    bool released = false;
};
} // namespace

static void *wait_at_gate(void *arg) {
    thread_gate *gate = static_cast<thread_gate *>(arg);
    pthread_mutex_lock(&gate->m);
    while (!gate->released) pthread_cond_wait(&gate->open, &gate->m);
    pthread_mutex_unlock(&gate->m);
    return nullptr;
}

// 0 when n more threads can run at the same time, else the error of the one refused.
static int try_start_threads(int n) {
    thread_gate gate;
    std::unique_ptr<pthread_t[]> ids(new pthread_t[size_t(n)]);
    int started = 0, err = 0;
    for (; started < n; started++) {
        err = pthread_create(&ids[size_t(started)], nullptr, wait_at_gate, &gate);
        if (err) break;
    }
    pthread_mutex_lock(&gate.m);
    gate.released = true;
    pthread_cond_broadcast(&gate.open);
    pthread_mutex_unlock(&gate.m);
    for (int i = 0; i < started; i++) pthread_join(ids[size_t(i)], nullptr);
    return err;
}

static bool limited_by_cgroup(const char *base, const char *path) {
    std::string dir = std::string(base) + path;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    for (;;) {
        char value[32] = "";
        int fd = open((dir + "/pids.max").c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            ssize_t n = read(fd, value, sizeof value - 1);
            close(fd);
            if (n > 0 && strncmp(value, "max", 3) != 0) return true;
        }
        if (dir.size() <= strlen(base)) return false;
        dir.erase(dir.rfind('/'));
    }
}

// Whether anything limits the tasks this process may start: a finite RLIMIT_NPROC (which
// the root user is not held to) or a task limit of a control group on the way up to the
// root of its hierarchy. Without one, threads are only refused when the whole system runs
// out, and the check above is skipped: it costs a thread start per thread on every call.
static bool task_count_limited() {
    rlimit r;
    if (getuid() != 0 && getrlimit(RLIMIT_NPROC, &r) == 0 && r.rlim_cur != RLIM_INFINITY) return true;
    FILE *f = fopen("/proc/self/cgroup", "re");
    if (!f) return false;
    char line[4096];
    bool limited = false;
    while (!limited && fgets(line, sizeof line, f)) {
        // "ID:CONTROLLERS:PATH"; the unified hierarchy has no controllers listed
        char *controllers = strchr(line, ':');
        char *path = controllers ? strchr(controllers + 1, ':') : nullptr;
        if (!path) continue;
        *path++ = '\0';
        path[strcspn(path, "\n")] = '\0';
        controllers++;
        if (!*controllers) limited = limited_by_cgroup("/sys/fs/cgroup", path);
        else if (strstr(controllers, "pids")) limited = limited_by_cgroup("/sys/fs/cgroup/pids", path);
    }
    fclose(f);
    return limited;
}

static int threads_still_needed(int threads) {
    int spectrogram = threads - 1;
    int pool = std::max(0, threads - 1 - g_pool_workers);
    return spectrogram + pool;
}

int admit_threads(int threads) {
    int needed = threads_still_needed(threads);
    return needed && task_count_limited() ? try_start_threads(needed) : 0;
}

void remember_pool_workers(int threads) {
    if (threads > 1) g_pool_workers = std::max(g_pool_workers, threads - 1);
}

// ---------------------------------------------------------------------------------
// The wait policy
// ---------------------------------------------------------------------------------

// The processors this process may run on: its affinity mask, which taskset, a container's
// cpuset or the host may have made smaller than the machine; the machine's online count
// when the mask cannot be read.
static int processors_this_process_may_use() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    long n = online_processors();
    return n < 1 ? 1 : int(n);
}

// Runnable threads on the whole machine, from the kernel's count in /proc/loadavg.
static int machine_running() {
    char buf[128];
    int fd = open("/proc/loadavg", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return -1;
    buf[n] = '\0';
    double a1, a5, a15;
    int running = -1, total;
    if (sscanf(buf, "%lf %lf %lf %d/%d", &a1, &a5, &a15, &running, &total) != 5) return -1;
    return running;
}

// This process's own runnable threads (the caller and any spinning workers among them).
static int own_running() {
    DIR *dir = opendir("/proc/self/task");
    if (!dir) return 1;
    int running = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        char path[300], buf[256];
        snprintf(path, sizeof path, "/proc/self/task/%s/stat", e->d_name);
        int fd = open(path, O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        ssize_t n = read(fd, buf, sizeof buf - 1);
        close(fd);
        if (n <= 0) continue;
        buf[n] = '\0';
        const char *end = strrchr(buf, ')');  // the name may hold spaces and parentheses
        if (end && end[1] == ' ' && end[2] == 'R') running++;
    }
    closedir(dir);
    return std::max(running, 1);
}

// Whether `threads` threads would find processors to themselves: the work of other
// processes, counted by the kernel at this instant, leaves enough, one processor of slack
// allowed. A busy reading is taken again twice, a millisecond apart, so that a process
// that only passes by does not count.
static bool processors_free_for(int threads) {
    int usable = processors_this_process_may_use();
    if (threads > usable + 1) return false;
    int others = INT32_MAX;
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt) usleep(1000);
        int all = machine_running();
        if (all < 0) return true;
        others = std::min(others, std::max(0, all - own_running()));
        if (threads + others <= usable + 1) return true;
    }
    return false;
}

// How OpenMP's workers wait between pieces of work. Spinning is fastest while they have
// processors to themselves; once other work competes for the processors a spinning worker
// holds a processor that the thread it waits for needs, and a transcription can take ten
// or more times as long. So before each call and each window of audio the runtime is told
// to spin (its own default) when the processors are free enough, and to sleep at once
// otherwise. Hosts that set the runtime's own variables keep what they chose.
void choose_wait_policy(int threads) {
    if (g_spin_blocktime < 0 || threads < 2) return;
    kmp_set_blocktime(processors_free_for(threads) ? g_spin_blocktime : 0);
}
