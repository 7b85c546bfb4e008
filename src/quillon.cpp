// Quillon: one whisper.cpp model per process behind seven C functions.
//
// The file follows the data: state and last error, JSON documents, WAV reading, the
// transcription request, and last the exported functions, which are the only places
// that catch exceptions, so none ever reaches the host.

#include "quillon.h"
#include "quillon_internal.h"

#include <whisper.h>
#include <yyjson.h>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#include <sys/mman.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <string>

// ---------------------------------------------------------------------------------
// State and last error
// ---------------------------------------------------------------------------------

// Atomic so that the entries' early "is a model loaded" check may read it without
// g_lock; every load, free and use of the model still happens under g_lock.
static std::atomic<whisper_context *> g_ctx{nullptr};
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;

// The last error is written on paths that hold g_lock and on paths that do not, so it
// has a lock of its own; taking g_lock here would deadlock the first kind.
static char g_last_error[1024] = "no error";
static pthread_mutex_t g_error_lock = PTHREAD_MUTEX_INITIALIZER;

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
static void let_waiting_forks_go_first() {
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

static const char k_no_error[] = "no error";
static const char k_no_model[] = "no model loaded \xE2\x80\x94 call quillon_load first";

namespace {
struct mutex_guard {
    pthread_mutex_t *m;
    explicit mutex_guard(pthread_mutex_t *mutex) : m(mutex) { pthread_mutex_lock(m); }
    ~mutex_guard() { pthread_mutex_unlock(m); }
    mutex_guard(const mutex_guard &) = delete;
    mutex_guard &operator=(const mutex_guard &) = delete;
};
} // namespace

static void set_error(const char *msg) {
    mutex_guard guard(&g_error_lock);
    snprintf(g_last_error, sizeof g_last_error, "%s", msg);
}

// Formats into a buffer of the last error's size, so that the stored text and the text
// the caller's error document carries are cut at the same byte.
static void vformat_error(char (&buf)[sizeof g_last_error], const char *fmt, va_list ap) {
    vsnprintf(buf, sizeof buf, fmt, ap);
}

static void set_errorf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static void set_errorf(const char *fmt, ...) {
    char buf[sizeof g_last_error];
    va_list ap;
    va_start(ap, fmt);
    vformat_error(buf, fmt, ap);
    va_end(ap);
    set_error(buf);
}

// ---------------------------------------------------------------------------------
// JSON documents
// ---------------------------------------------------------------------------------

static char *write_document(yyjson_mut_doc *doc) {
    // No flags: compact, raw UTF-8, and a refusal to write invalid UTF-8. A null
    // allocator means malloc/realloc, which quillon_free_string's free() matches.
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

// A new document whose root is an empty object, or null when out of memory.
static yyjson_mut_doc *new_object_document(yyjson_mut_val **root) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    *root = yyjson_mut_obj(doc);
    if (!*root) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    yyjson_mut_doc_set_root(doc, *root);
    return doc;
}

char *json_result_error(const char *msg) {
    yyjson_mut_val *root;
    yyjson_mut_doc *doc = new_object_document(&root);
    if (!doc) return nullptr;
    yyjson_mut_obj_add_strcpy(doc, root, "error", msg);
    return write_document(doc);
}

// Stores msg as the last error and returns the error document for the same text.
static char *fail_with(const char *msg) {
    char buf[sizeof g_last_error];
    snprintf(buf, sizeof buf, "%s", msg);
    set_error(buf);
    return json_result_error(buf);
}

static char *failf(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
static char *failf(const char *fmt, ...) {
    char buf[sizeof g_last_error];
    va_list ap;
    va_start(ap, fmt);
    vformat_error(buf, fmt, ap);
    va_end(ap);
    set_error(buf);
    return json_result_error(buf);
}

// Length of the well-formed UTF-8 character at s[0..len), or 0 when s starts an
// invalid sequence; *bad then holds how many bytes form its maximal invalid prefix,
// the unit that one U+FFFD replaces (as Unicode recommends and browsers do).
static size_t utf8_char_len(const unsigned char *s, size_t len, size_t *bad) {
    unsigned char c = s[0];
    size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) need = 1;
    else if (c >= 0xE0 && c <= 0xEF) {
        need = 2;
        if (c == 0xE0) lo = 0xA0;  // overlong
        if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
        need = 3;
        if (c == 0xF0) lo = 0x90;  // overlong
        if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
        *bad = 1;
        return 0;
    }
    size_t i = 1;
    for (; i <= need; i++) {
        if (i >= len) break;
        unsigned char b = s[i];
        unsigned char l = i == 1 ? lo : 0x80, h = i == 1 ? hi : 0xBF;
        if (b < l || b > h) break;
    }
    if (i == need + 1) return i;
    *bad = i;
    return 0;
}

static bool utf8_valid(const char *text, size_t len) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    size_t bad;
    for (size_t i = 0; i < len;) {
        size_t n = utf8_char_len(s + i, len - i, &bad);
        if (!n) return false;
        i += n;
    }
    return true;
}

char *repair_utf8(const char *text, size_t len, size_t *out_len) {
    const unsigned char *s = reinterpret_cast<const unsigned char *>(text);
    // worst case: every byte becomes the three bytes of U+FFFD
    char *out = static_cast<char *>(malloc(len * 3 + 1));
    if (!out) return nullptr;
    size_t o = 0, bad = 0;
    for (size_t i = 0; i < len;) {
        size_t n = utf8_char_len(s + i, len - i, &bad);
        if (n) {
            memcpy(out + o, s + i, n);
            o += n;
            i += n;
        } else {
            memcpy(out + o, "\xEF\xBF\xBD", 3);
            o += 3;
            i += bad;
        }
    }
    out[o] = '\0';
    if (out_len) *out_len = o;
    return out;
}

// Adds a string member, first repairing text that is not valid UTF-8: whisper.cpp cuts
// text into byte-level tokens, so a segment may begin or end inside a character, and
// one such cut must not cost the caller the whole transcription.
static void add_text_repaired(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key,
                              const char *text, size_t len) {
    if (utf8_valid(text, len)) {
        yyjson_mut_obj_add_strncpy(doc, obj, key, text, len);
        return;
    }
    size_t fixed_len = 0;
    char *fixed = repair_utf8(text, len, &fixed_len);
    if (fixed) yyjson_mut_obj_add_strncpy(doc, obj, key, fixed, fixed_len);
    free(fixed);
}

char *json_result_document(const char *language, const segment_source *src) {
    yyjson_mut_val *root;
    yyjson_mut_doc *doc = new_object_document(&root);
    if (!doc) return nullptr;
    yyjson_mut_obj_add_strcpy(doc, root, "language", language);
    yyjson_mut_val *segments = yyjson_mut_arr(doc);

    size_t total = 0;
    for (int i = 0; i < src->n; i++) {
        const char *text = src->text(src->ctx, i);
        if (text) total += strlen(text);
    }
    char *full = static_cast<char *>(malloc(total + 1));
    if (!full) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    size_t used = 0;
    full[0] = '\0';

    for (int i = 0; i < src->n; i++) {
        const char *text = src->text(src->ctx, i);
        if (!text) continue;
        size_t len = strlen(text);
        // bounded by the first pass's total, should a source change between the passes
        if (len > total - used) len = total - used;
        memcpy(full + used, text, len);
        used += len;
        full[used] = '\0';
        yyjson_mut_val *seg = yyjson_mut_arr_add_obj(doc, segments);
        if (!seg) continue;
        yyjson_mut_obj_add_int(doc, seg, "t0_ms", src->t0(src->ctx, i));
        yyjson_mut_obj_add_int(doc, seg, "t1_ms", src->t1(src->ctx, i));
        add_text_repaired(doc, seg, "text", text, strlen(text));
    }

    while (used > 0 && (full[used - 1] == ' ' || full[used - 1] == '\n')) full[--used] = '\0';
    add_text_repaired(doc, root, "text_full", full, used);
    free(full);
    if (segments) yyjson_mut_obj_add_val(doc, root, "segments", segments);
    return write_document(doc);
}

// ---------------------------------------------------------------------------------
// WAV reading
// ---------------------------------------------------------------------------------

static uint32_t read_u32le(const unsigned char *p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

static uint16_t read_u16le(const unsigned char *p) {
    return uint16_t(p[0] | p[1] << 8);
}

static int wav_fail(char msg[WAV_MSG_SIZE], const char *fmt, ...) __attribute__((format(printf, 2, 3)));
static int wav_fail(char msg[WAV_MSG_SIZE], const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    vsnprintf(msg, WAV_MSG_SIZE, fmt, ap);
    va_end(ap);
    return -1;
}

// Buffers of a long recording are taken in 2 MiB pages where the system leaves that to
// the program (transparent huge pages in "madvise" mode): a fresh buffer costs one page
// fault per page on first touch, and with 4 KiB pages those faults, not the copy or the
// conversion, set the speed of reading a file of hundreds of megabytes. Under "always" the
// kernel does this unasked, under "never" it is not wanted. Such a buffer is released with
// release_large, which hands the range back with the default advice, so no huge pages
// linger in the host's heap; free() alone is also safe.
static const size_t k_huge_page = size_t(2) << 20;

static bool huge_pages_on_request() {
    static const bool on = [] {
        char mode[64] = "";
        FILE *f = fopen("/sys/kernel/mm/transparent_hugepage/enabled", "r");
        if (f) {
            if (!fgets(mode, sizeof mode, f)) mode[0] = '\0';
            fclose(f);
        }
        return strstr(mode, "[madvise]") != nullptr;
    }();
    return on;
}

static size_t huge_rounded(size_t size) {
    return (size + k_huge_page - 1) / k_huge_page * k_huge_page;
}

static bool takes_huge_pages(size_t size) {
    return size >= 4 * k_huge_page && huge_pages_on_request();   // smaller ones come from the heap, often reused
}

static void *alloc_large(size_t size) {
    if (!takes_huge_pages(size)) return malloc(size);
    void *p = aligned_alloc(k_huge_page, huge_rounded(size));
    if (p) madvise(p, huge_rounded(size), MADV_HUGEPAGE);
    return p;
}

static void release_large(void *p, size_t size) {
    if (p && takes_huge_pages(size)) madvise(p, huge_rounded(size), MADV_NOHUGEPAGE);
    free(p);
}

int decode_wav_bytes(const unsigned char *bytes, size_t size, float **samples, int *count,
                     char msg[WAV_MSG_SIZE]) {
    *samples = nullptr;
    *count = 0;
    if (size < 44 || memcmp(bytes, "RIFF", 4) != 0 || memcmp(bytes + 8, "WAVE", 4) != 0)
        return wav_fail(msg, "not a RIFF/WAVE file");

    // every offset is 64-bit, so a chunk size near 4 GiB moves past the end instead of
    // wrapping around to an earlier chunk
    unsigned format = 0, channels = 0, rate = 0, bits = 0;
    uint64_t pos = 12, data_start = 0, data_size = 0;
    bool found_data = false;
    while (pos + 8 <= size) {
        const unsigned char *chunk = bytes + pos;
        uint64_t chunk_size = read_u32le(chunk + 4);
        if (memcmp(chunk, "fmt ", 4) == 0 && chunk_size >= 16) {
            if (pos + 8 + chunk_size > size) break;
            format = read_u16le(chunk + 8);
            channels = read_u16le(chunk + 10);
            rate = read_u32le(chunk + 12);
            bits = read_u16le(chunk + 22);
        } else if (memcmp(chunk, "data", 4) == 0) {
            found_data = true;
            data_start = pos + 8;
            data_size = chunk_size;
            break;
        }
        pos += 8 + chunk_size + (chunk_size & 1);
    }
    if (!found_data) return wav_fail(msg, "no data chunk in wav");
    if (data_start + data_size > size) return wav_fail(msg, "truncated wav data chunk");
    if (channels != 1)
        return wav_fail(msg, "expected mono wav, got %u channels (convert with ffmpeg first)", channels);
    if (rate != 16000)
        return wav_fail(msg, "expected 16000 Hz wav, got %u Hz (resample with ffmpeg first)", rate);
    bool pcm16 = format == 1 && bits == 16, float32 = format == 3 && bits == 32;
    if (!pcm16 && !float32)
        return wav_fail(msg, "unsupported wav format (fmt=%u bits=%u); need PCM16 mono 16 kHz", format, bits);

    // a 4 GiB payload holds at most 2^31 - 1 whole 16-bit samples, which fits an int
    uint64_t n = data_size / (pcm16 ? 2 : 4);
    if (n == 0) return wav_fail(msg, "empty wav data");
    float *out = static_cast<float *>(alloc_large(n * sizeof(float)));
    if (!out) return wav_fail(msg, "out of memory");

    const unsigned char *p = bytes + data_start;
    if (pcm16) {
        for (uint64_t i = 0; i < n; i++)
            out[i] = float(int16_t(read_u16le(p + 2 * i))) * (1.0f / 32768.0f);
    } else {
        memcpy(out, p, n * sizeof(float));
    }
    *samples = out;
    *count = int(n);
    return 0;
}

// Opens path for reading without blocking: a FIFO would otherwise wait for a writer, and
// a device or a directory may do anything. -1 when it cannot be opened.
static int open_nonblocking(const char *path) {
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The size of a regular file, or -1 for anything else: a FIFO, a socket or a device has
// no size to read up to, and a directory's end-of-file offset on ext4 is 2^63 - 1.
static off_t regular_file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

static bool read_fully(int fd, unsigned char *out, size_t size) {
    while (size > 0) {
        ssize_t got = read(fd, out, size);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        out += got;
        size -= size_t(got);
    }
    return true;
}

int load_wav_samples(const char *path, float **samples, int *count, char msg[WAV_MSG_SIZE]) {
    *samples = nullptr;
    *count = 0;
    int fd = open_nonblocking(path);
    if (fd < 0) return wav_fail(msg, "cannot open file: %s", path);
    off_t size = regular_file_size(fd);
    if (size <= 0) {
        close(fd);
        return wav_fail(msg, "cannot stat file: %s", path);
    }
    unsigned char *bytes = static_cast<unsigned char *>(alloc_large(size_t(size)));
    if (!bytes) {
        close(fd);
        return wav_fail(msg, "out of memory reading wav");
    }
    bool whole = read_fully(fd, bytes, size_t(size));
    close(fd);
    if (!whole) {
        release_large(bytes, size_t(size));
        return wav_fail(msg, "short read on wav file");
    }
    int rc = decode_wav_bytes(bytes, size_t(size), samples, count, msg);
    release_large(bytes, size_t(size));
    return rc;
}

// ---------------------------------------------------------------------------------
// The transcription request
// ---------------------------------------------------------------------------------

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

// The processors this process may run on.
static int usable_processors() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    long n = sysconf(_SC_NPROCESSORS_ONLN);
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
    int usable = usable_processors();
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
static void choose_wait_policy(int threads) {
    if (g_spin_blocktime < 0 || threads < 2) return;
    kmp_set_blocktime(processors_free_for(threads) ? g_spin_blocktime : 0);
}

static bool before_encoding_window(whisper_context *, whisper_state *, void *threads) {
    choose_wait_policy(*static_cast<int *>(threads));
    return true;
}

// No code or name in the speech library's tables is this long; a longer text is refused
// without asking it, since it quotes an unknown language in a log line, and a line over
// 1023 bytes crashes its logger (it formats a longer line twice from one va_list).
static const size_t k_longest_language = 64;

static bool is_auto_language(const char *language) {
    return !language || !*language || strcmp(language, "auto") == 0 || strcmp(language, "AUTO") == 0;
}

static const char *segment_text(void *ctx, int i) {
    return whisper_full_get_segment_text(static_cast<whisper_context *>(ctx), i);
}
static int64_t segment_t0(void *ctx, int i) {
    return whisper_full_get_segment_t0(static_cast<whisper_context *>(ctx), i);
}
static int64_t segment_t1(void *ctx, int i) {
    return whisper_full_get_segment_t1(static_cast<whisper_context *>(ctx), i);
}

static const char *reported_language(whisper_context *ctx, const char *language) {
    // A named language is reported by its own full name: on audio under 100 ms the speech
    // library returns before it records the language, and its id would still be the
    // previous call's.
    int id = is_auto_language(language) ? whisper_full_lang_id(ctx) : whisper_lang_id(language);
    if (id >= 0 && id <= whisper_lang_max_id()) {
        const char *name = whisper_lang_str_full(id);
        return name ? name : "auto";
    }
    return language ? language : "auto";
}

// The caller holds g_lock and has checked pcm and n_samples.
static char *transcribe_locked(const float *pcm, int n_samples, const char *language, int translate) {
    whisper_context *ctx = g_ctx.load();
    if (!ctx) return fail_with(k_no_model);

    whisper_full_params params = whisper_full_default_params(WHISPER_SAMPLING_GREEDY);
    params.print_progress = false;
    params.print_realtime = false;
    params.print_timestamps = false;
    params.no_timestamps = false;
    params.translate = translate != 0;
    int threads = thread_count(sysconf(_SC_NPROCESSORS_ONLN), getenv("QUILLON_THREADS"));
    // gcc's runtime cannot start a thread pool in a forked child, where it would hang
    if (g_forked_child && !kmp_set_blocktime) threads = 1;
    params.n_threads = threads;
    params.encoder_begin_callback = before_encoding_window;
    params.encoder_begin_callback_user_data = &threads;

    if (is_auto_language(language)) {
        params.language = "auto";
    } else if (strlen(language) > k_longest_language || whisper_lang_id(language) < 0) {
        return failf("unknown language code: %s (use \"auto\" or e.g. \"en\",\"zh\")", language);
    } else {
        params.language = language;
    }

    int needed = threads_still_needed(threads);
    if (needed && task_count_limited()) {
        if (int err = try_start_threads(needed))
            return failf("cannot start %d threads: %s (set QUILLON_THREADS lower)", threads, strerror(err));
    }
    choose_wait_policy(threads);

    int rc;
    try {
        rc = whisper_full(ctx, params, pcm, n_samples);
    } catch (const std::exception &e) {
        return failf("whisper_full threw an exception: %s", e.what());
    } catch (...) {
        return fail_with("whisper_full threw an unknown exception");
    }
    if (rc == -7) {
        // The speech library has freed this context's working state but still points at
        // it, so any later whisper_full or whisper_free on it would touch freed memory.
        // The context is abandoned, not freed: its memory stays taken until the process
        // ends, and the host must load a model again.
        g_ctx.store(nullptr);
    }
    if (rc != 0) return failf("whisper_full failed with code %d", rc);
    if (threads > 1) g_pool_workers = std::max(g_pool_workers, threads - 1);

    segment_source src = {ctx, whisper_full_n_segments(ctx), segment_text, segment_t0, segment_t1};
    return json_result_document(reported_language(ctx, language), &src);
}

// whisper.cpp reads a model file trusting every count and length in it: a zero head
// count divides by zero, an unknown weight type aborts the process or indexes past a
// table, a vocabulary or name length of 2^31 allocates gigabytes from a file of a few
// bytes. So the file's structure is walked first, seeking over the weights, and a file
// whose numbers cannot describe what it holds never reaches the speech library. Every
// check holds for any model that whisper.cpp itself writes.
namespace {
struct model_file {
    FILE *f;
    int64_t size;
    int64_t pos;
};
} // namespace

static bool model_read(model_file &m, void *out, int64_t n) {
    if (n < 0 || n > m.size - m.pos || fread(out, 1, size_t(n), m.f) != size_t(n)) return false;
    m.pos += n;
    return true;
}

// A short stretch (a vocabulary token) is read through the stream's buffer: a seek costs a
// system call, and a vocabulary has some 51,865 of them.
static bool model_skip(model_file &m, int64_t n) {
    if (n < 0 || n > m.size - m.pos) return false;
    if (n <= 256) {
        unsigned char discard[256];
        return model_read(m, discard, n);
    }
    if (fseeko(m.f, off_t(m.pos + n), SEEK_SET) != 0) return false;
    m.pos += n;
    return true;
}

static bool model_i32(model_file &m, int32_t *v) {
    unsigned char b[4];
    if (!model_read(m, b, 4)) return false;
    *v = int32_t(read_u32le(b));
    return true;
}

static bool known_file_type(int32_t ftype) {
    // the values ggml_ftype_to_ggml_type maps; any other value makes it abort
    int32_t t = ftype % 1000;
    return (t >= 0 && t <= 3) || (t >= 7 && t <= 28);
}

static double bytes_per_value(ggml_type type) {
    return double(ggml_type_size(type)) / double(ggml_blck_size(type));
}

static bool model_header_plausible(model_file &m) {
    int32_t magic, h[11];
    if (!model_i32(m, &magic) || uint32_t(magic) != 0x67676d6cu) return false;
    for (int32_t &v : h)
        if (!model_i32(m, &v)) return false;
    int32_t n_vocab = h[0], n_audio_ctx = h[1], n_audio_state = h[2], n_audio_head = h[3],
            n_audio_layer = h[4], n_text_ctx = h[5], n_text_state = h[6], n_text_head = h[7],
            n_text_layer = h[8], n_mels = h[9], ftype = h[10];
    for (int i = 0; i < 10; i++)
        if (h[i] <= 0) return false;
    if (n_audio_state % n_audio_head || n_text_state % n_text_head || n_audio_state != n_text_state)
        return false;
    if (!known_file_type(ftype)) return false;
    ggml_type wtype = ggml_ftype_to_ggml_type(ggml_ftype(ftype % 1000));
    // A quantised weight row must hold whole blocks: whisper.cpp allocates every weight of
    // such a file before it refuses it at the first, and a ggml built with assertions aborts.
    if (n_text_state % ggml_blck_size(wtype)) return false;

    // The weights the parameters call for are allocated before any is read, so they must
    // fit in the file, each at the rate its type stores: the weight matrices in the file
    // type's weight type (ggml's smallest, q1_0, takes 0.14 bytes per value), the two
    // convolutions in f16 (f32 in an f32 file) as whisper.cpp lays them out, the
    // positional embeddings in 32-bit floats.
    ggml_type conv_type = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    double n = n_text_state;
    double matrices = n_vocab * n + double(n_audio_layer) * 12 * n * n + double(n_text_layer) * 16 * n * n;
    double convolutions = double(n_mels) * 3 * n + 3 * n * n;
    double positions = (double(n_audio_ctx) + n_text_ctx) * n;
    return matrices * bytes_per_value(wtype) + convolutions * bytes_per_value(conv_type) + positions * 4 <=
           double(m.size);
}

static bool model_body_plausible(model_file &m) {
    int32_t n_mel, n_fft, n_tokens;
    if (!model_i32(m, &n_mel) || !model_i32(m, &n_fft) || n_mel < 0 || n_fft < 0) return false;
    // whisper.cpp multiplies the two as 32-bit integers
    int64_t cells = int64_t(n_mel) * n_fft;
    if (cells > INT32_MAX || !model_skip(m, cells * 4)) return false;
    if (!model_i32(m, &n_tokens) || n_tokens < 0 || n_tokens > (m.size - m.pos) / 4) return false;
    for (int32_t i = 0; i < n_tokens; i++) {
        int32_t len;
        if (!model_i32(m, &len) || !model_skip(m, int64_t(uint32_t(len)))) return false;
    }
    // whisper.cpp stops at the end of the file, also inside the three numbers that begin a
    // tensor record; a record cut anywhere later would be read as zeros
    while (m.size - m.pos >= 12) {
        int32_t n_dims = 0, name_len = 0, type = 0;
        model_i32(m, &n_dims);
        model_i32(m, &name_len);
        model_i32(m, &type);
        if (n_dims < 0 || n_dims > 4 || name_len <= 0 || name_len > 256) return false;
        if (type < 0 || type >= GGML_TYPE_COUNT || ggml_blck_size(ggml_type(type)) <= 0) return false;
        int64_t elements = 1;
        for (int32_t d = 0; d < n_dims; d++) {
            int32_t ne;
            if (!model_i32(m, &ne) || ne <= 0) return false;
            elements *= ne;
            if (elements > INT32_MAX) return false;
        }
        int64_t bytes = elements * int64_t(ggml_type_size(ggml_type(type))) / ggml_blck_size(ggml_type(type));
        if (!model_skip(m, name_len) || !model_skip(m, bytes)) return false;
    }
    return true;
}

// False when the file cannot be a whisper model. Leaves f at its start.
static bool model_file_plausible(FILE *f, int64_t size) {
    model_file m = {f, size, 0};
    bool ok = model_header_plausible(m) && model_body_plausible(m);
    return fseeko(f, 0, SEEK_SET) == 0 && ok;
}

// The model file as a stream, or null when it cannot be opened or is not a regular file.
// It is opened without blocking and before g_lock is taken, so a FIFO or a device given as
// a model never holds up the threads that wait for the lock; and the speech library reads
// this very file through a loader rather than opening the path again.
namespace {
struct model_stream {
    FILE *f = nullptr;
    int64_t size = -1;
    ~model_stream() {
        if (f) fclose(f);
    }
};
} // namespace

static void open_model(const char *path, model_stream *m) {
    int fd = open_nonblocking(path);
    if (fd < 0) return;
    off_t size = regular_file_size(fd);
    if (size <= 0 || !(m->f = fdopen(fd, "rb"))) {
        close(fd);
        return;
    }
    m->size = size;
}

static size_t file_loader_read(void *f, void *out, size_t n) {
    return fread(out, 1, n, static_cast<FILE *>(f));
}
static bool file_loader_eof(void *f) {
    return feof(static_cast<FILE *>(f)) != 0;
}
static void file_loader_close(void *) {}

static whisper_context *init_model(FILE *f, whisper_context_params params) {
    whisper_model_loader loader = {f, file_loader_read, file_loader_eof, file_loader_close};
    return whisper_init_with_params(&loader, params);
}

// A model's buffers come from the allocator arena of whichever host thread loaded it, and
// glibc keeps freed arena memory for reuse; with hosts that load from many threads the
// process would keep several models' worth of freed memory. Handing it back right after
// the free keeps the process at one model's memory.
static void free_model(whisper_context *ctx) {
    whisper_free(ctx);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}

// ---------------------------------------------------------------------------------
// Exported functions
// ---------------------------------------------------------------------------------

extern "C" {

int quillon_load(const char *model_path) {
    if (!model_path || !*model_path) {
        set_error("model_path is NULL or empty");
        return -1;
    }
    try {
        model_stream file;
        open_model(model_path, &file);
        let_waiting_forks_go_first();
        mutex_guard guard(&g_lock);
        if (whisper_context *old = g_ctx.exchange(nullptr)) free_model(old);
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        params.flash_attn = false;
        whisper_context *ctx = file.f && model_file_plausible(file.f, file.size) ? init_model(file.f, params) : nullptr;
        if (!ctx) {
            set_errorf("failed to load whisper model: %s", model_path);
            return -1;
        }
        g_ctx.store(ctx);
        set_error(k_no_error);
        return 0;
    } catch (...) {
        set_errorf("failed to load whisper model: %s", model_path);
        return -1;
    }
}

void quillon_unload(void) {
    {
        let_waiting_forks_go_first();
        mutex_guard guard(&g_lock);
        if (whisper_context *old = g_ctx.exchange(nullptr)) free_model(old);
    }
    set_error(k_no_error);
}

const char *quillon_last_error(void) {
    return g_last_error;
}

const char *quillon_version(void) {
    return "1.0.0";
}

void quillon_free_string(char *s) {
    free(s);
}

char *quillon_transcribe_pcm(const float *pcm, int n_samples, const char *language, int translate) {
    try {
        if (!pcm || n_samples <= 0) return fail_with("pcm is NULL or n_samples <= 0");
        if (!g_ctx.load()) return fail_with(k_no_model);
        let_waiting_forks_go_first();
        mutex_guard guard(&g_lock);
        return transcribe_locked(pcm, n_samples, language, translate);
    } catch (...) {
        return fail_with("out of memory");
    }
}

char *quillon_transcribe_file(const char *wav_path, const char *language, int translate) {
    float *samples = nullptr;
    int count = 0;
    try {
        if (!wav_path || !*wav_path) return fail_with("wav_path is NULL or empty");
        if (!g_ctx.load()) return fail_with(k_no_model);
        char msg[WAV_MSG_SIZE];
        if (load_wav_samples(wav_path, &samples, &count, msg) != 0) return fail_with(msg);
        char *result;
        {
            let_waiting_forks_go_first();
            mutex_guard guard(&g_lock);
            result = transcribe_locked(samples, count, language, translate);
        }
        release_large(samples, size_t(count) * sizeof(float));
        return result;
    } catch (...) {
        release_large(samples, size_t(count) * sizeof(float));
        return fail_with("out of memory");
    }
}

} // extern "C"
