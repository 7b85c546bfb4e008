// The OpenMP runtime inside the library and the threads of a transcription: the fork
// handlers, how many threads a call uses and whether the system lets it start them, and
// how the runtime's workers wait between pieces of work.
//
// The state the fork handlers and the constructor write lives here and nowhere else; the
// request reaches it through the functions declared in quillon_internal.h. The locks the
// handlers take are quillon.cpp's, reached through functions too.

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
#include <ctime>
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

// The handlers take and release the model's locks (quillon.cpp); a forked child also
// starts with no pool and may not start one under gcc's runtime.
static void lock_for_fork() {
    take_model_locks_for_fork();
}
static void unlock_in_parent() {
    release_model_locks_in_parent();
}
static void unlock_in_child() {
    if (!release_model_locks_in_child()) return;
    g_pool_workers = 0;
    g_forked_child = true;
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
// cpuset or the host may have made smaller than the machine. False when the mask cannot be
// read; the whole machine counts then.
static bool read_affinity(cpu_set_t *mask) {
    CPU_ZERO(mask);
    return sched_getaffinity(0, sizeof *mask, mask) == 0 && CPU_COUNT(mask) > 0;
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

// The state of a thread and the processor it last ran on, from a stat file (open in
// `dir`); for a process's own stat file also its number of threads. The name may hold
// spaces and parentheses, so the fields are counted from the last ')': state is the
// third field, the number of threads the 20th, the processor the 39th.
struct task_stat {
    char state;
    int threads;
    int processor;
};

static bool read_task_stat(int dir, const char *name, task_stat *st) {
    char buf[1024];
    int fd = openat(dir, name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    ssize_t n = read(fd, buf, sizeof buf - 1);
    close(fd);
    if (n <= 0) return false;
    buf[n] = '\0';
    const char *p = strrchr(buf, ')');
    if (!p || p[1] != ' ' || !p[2]) return false;
    st->state = p[2];
    p += 2;
    for (int field = 3; field < 39; field++) {
        p = strchr(p, ' ');
        if (!p) return false;
        p++;
        if (field + 1 == 20) st->threads = atoi(p);
    }
    st->processor = atoi(p);
    return true;
}

static bool running_on(const task_stat &st, const cpu_set_t *mask) {
    if (st.state != 'R') return false;
    return !mask || (st.processor >= 0 && st.processor < CPU_SETSIZE && CPU_ISSET(st.processor, mask));
}

// Runnable threads of the process `pid` (a directory under /proc), counting only those
// that last ran on a processor in `mask` when one is given.
static int process_running(int proc, const char *pid, const cpu_set_t *mask) {
    char path[300];
    snprintf(path, sizeof path, "%s/task", pid);
    int tasks = openat(proc, path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (tasks < 0) return 0;
    DIR *dir = fdopendir(tasks);
    if (!dir) {
        close(tasks);
        return 0;
    }
    int running = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] == '.') continue;
        snprintf(path, sizeof path, "%s/stat", e->d_name);
        task_stat st;
        if (read_task_stat(dirfd(dir), path, &st) && running_on(st, mask)) running++;
    }
    closedir(dir);
    return running;
}

// This process's own runnable threads (the caller and any spinning workers among them).
static int own_running() {
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return 1;
    int running = process_running(proc, "self", nullptr);
    close(proc);
    return std::max(running, 1);
}

// Runnable threads of other processes on the processors of `mask`. This reads a stat file
// for every process, and for every thread of the processes that have more than one: some
// hundreds of them, where /proc/loadavg is one read. So it is only asked when that cheap
// count says the machine is busy and the mask leaves some of the machine out.
static int others_running_on(const cpu_set_t &mask) {
    int proc = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (proc < 0) return -1;
    DIR *dir = fdopendir(proc);
    if (!dir) {
        close(proc);
        return -1;
    }
    char self[24];
    snprintf(self, sizeof self, "%d", int(getpid()));
    int running = 0;
    while (dirent *e = readdir(dir)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9' || strcmp(e->d_name, self) == 0) continue;
        char path[300];
        snprintf(path, sizeof path, "%s/stat", e->d_name);
        task_stat st;
        if (!read_task_stat(dirfd(dir), path, &st)) continue;
        if (st.threads > 1) running += process_running(dirfd(dir), e->d_name, &mask);
        else running += running_on(st, &mask);
    }
    closedir(dir);
    return running;
}

static int64_t monotonic_ms() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Up to three readings, a millisecond apart, so that a process that only passes by does
// not count: whether one of them leaves `room` processors' worth of other work or less.
template <class Count> static bool room_in_readings(int room, Count count_others) {
    for (int attempt = 0; attempt < 3; attempt++) {
        if (attempt) usleep(1000);
        int others = count_others();
        if (others < 0 || others <= room) return true;
    }
    return false;
}

// A decision that took the thread scan stands for this long, so that the decisions before
// a call and before its first window, a few milliseconds apart, pay for one scan (3-5 ms
// on a machine of some hundred threads).
static const int64_t k_scan_decision_ms = 1000;
static int64_t g_scan_decided_at = 0;  // guarded by g_lock, as every decision is
static bool g_scan_decision = false;

// Whether `threads` threads would find processors to themselves: the work of other
// processes on the processors this process may use, counted by the kernel at this
// instant, leaves enough, one processor of slack allowed. The machine-wide count comes
// first, since it is one read: when it leaves room, the mask's share of it does too. Only
// when it does not and the mask leaves some of the machine out are the threads on the
// mask's processors counted one by one; work on processors this process may not use must
// not make it give up spinning.
static bool processors_free_for(int threads) {
    cpu_set_t mask;
    long online = online_processors();
    bool have_mask = read_affinity(&mask);
    int usable = have_mask ? CPU_COUNT(&mask) : int(std::max(online, 1L));
    int room = usable + 1 - threads;
    if (room < 0) return false;
    auto machine_others = [] {
        int all = machine_running();
        return all < 0 ? -1 : std::max(0, all - own_running());
    };
    if (!have_mask || usable >= online) return room_in_readings(room, machine_others);
    int others = machine_others();
    if (others < 0 || others <= room) return true;
    int64_t now = monotonic_ms();
    if (g_scan_decided_at && now - g_scan_decided_at < k_scan_decision_ms) return g_scan_decision;
    g_scan_decision = room_in_readings(room, [&] { return others_running_on(mask); });
    g_scan_decided_at = monotonic_ms();
    return g_scan_decision;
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
