// libFuzzer target for model loading: the fuzzed bytes become a file that quillon_load
// is asked to load. Whatever the file holds, the process must survive and the call must
// answer 0 or -1.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <whisper.h>

#include "quillon.h"

static void quiet(enum ggml_log_level, const char *, void *) {}

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // the speech library logs every load; millions of loads would bury the fuzzer's output
    if (!getenv("QUILLON_FUZZ_VERBOSE")) whisper_log_set(quiet, nullptr);
    return 0;
}

// Each input becomes a file of up to a few megabytes; on a disk, writing them was the
// campaign's limit (760 MB/s across 14 processes), so it goes to memory where it can.
static std::string scratch_path() {
    const char *dir = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp";
    return std::string(dir) + "/quillon-model-fuzz-" + std::to_string(getpid()) + ".bin";
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string path = scratch_path();
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) abort();
    if (size && fwrite(data, 1, size, f) != size) abort();
    fclose(f);
    int rc = quillon_load(path.c_str());
    remove(path.c_str());  // a file in memory, of a process that may not exit by itself
    if (rc != 0 && rc != -1) abort();
    quillon_unload();
    return 0;
}
