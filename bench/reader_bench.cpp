// WAV reading against a plain copy of the same bytes, both from the page cache, and the
// check of the samples that follows it.
//
//   reader_bench [--benchmark_...]      sizes 1 MB to QUILLON_BENCH_MAX_MB (default 1024)
//
// Read/*    : the library's reader (open, one read, decode to float, close)
// FileCopy  : the same file read into a fresh buffer, nothing decoded: the least any
//             reader of a whole file must do
// Memcpy    : the file's bytes, already in memory, copied into a fresh buffer
// FileCopyFreshPages : FileCopy into pages never touched before (mmap, munmap), as a
//             one-off reader of a long file gets them; malloc hands FileCopy the same
//             warm buffer on every iteration up to 32 MB
// Samples/within : the check every transcription makes of samples within [-1, 1]: one
//             read, no memory
// Samples/clipped : the same samples with one beyond full scale at the start: the check,
//             then the clipped copy a caller's const samples need
#include <benchmark/benchmark.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "quillon_internal.h"

namespace {

std::string g_dir;

std::string wav_path(bool pcm16, size_t bytes) {
    return g_dir + (pcm16 ? "/pcm16-" : "/float-") + std::to_string(bytes >> 20) + "mb.wav";
}

void put_u32(std::vector<unsigned char> &v, size_t at, uint32_t x) {
    for (int i = 0; i < 4; i++) v[at + i] = (unsigned char)(x >> (8 * i));
}

// A mono 16 kHz file of `bytes` bytes in all, filled with a varying signal so that the
// page cache holds real data, not zero pages.
void write_wav(const std::string &path, bool pcm16, size_t bytes) {
    std::vector<unsigned char> head(44, 0);
    size_t data = bytes - 44;
    memcpy(&head[0], "RIFF", 4);
    put_u32(head, 4, uint32_t(bytes - 8));
    memcpy(&head[8], "WAVEfmt ", 8);
    put_u32(head, 16, 16);
    head[20] = pcm16 ? 1 : 3;
    head[22] = 1;
    put_u32(head, 24, 16000);
    put_u32(head, 28, 16000 * (pcm16 ? 2 : 4));
    head[32] = pcm16 ? 2 : 4;
    head[34] = pcm16 ? 16 : 32;
    memcpy(&head[36], "data", 4);
    put_u32(head, 40, uint32_t(data));
    FILE *f = fopen(path.c_str(), "wb");
    if (!f) { perror(path.c_str()); exit(1); }
    fwrite(head.data(), 1, head.size(), f);
    std::vector<unsigned char> block(1 << 20);
    uint32_t x = 12345;
    for (auto &b : block) b = (unsigned char)((x = x * 1103515245 + 12345) >> 16);
    if (!pcm16) {
        // finite floats in [-1, 1): the decoder copies them bit for bit either way
        for (size_t i = 0; i + 4 <= block.size(); i += 4) {
            float s = float(int16_t(block[i] | block[i + 1] << 8)) / 32768.0f;
            memcpy(&block[i], &s, 4);
        }
    }
    for (size_t left = data; left > 0;) {
        size_t n = left < block.size() ? left : block.size();
        fwrite(block.data(), 1, n, f);
        left -= n;
    }
    fclose(f);
}

void read_whole_file(const std::string &path, size_t size, std::vector<unsigned char> *keep) {
    FILE *f = fopen(path.c_str(), "rb");
    unsigned char *buf = static_cast<unsigned char *>(malloc(size));
    if (!f || !buf || fread(buf, 1, size, f) != size) { fprintf(stderr, "read failed\n"); exit(1); }
    fclose(f);
    benchmark::DoNotOptimize(buf[size / 2]);
    if (keep) keep->assign(buf, buf + size);
    free(buf);
}

void BM_Read(benchmark::State &state, bool pcm16) {
    size_t bytes = size_t(state.range(0)) << 20;
    std::string path = wav_path(pcm16, bytes);
    for (auto _ : state) {
        float *samples = nullptr;
        int count = 0;
        char msg[WAV_MSG_SIZE];
        if (load_wav_samples(path.c_str(), &samples, &count, msg) != 0) {
            state.SkipWithError(msg);
            break;
        }
        benchmark::DoNotOptimize(samples[count / 2]);
        free(samples);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_FileCopy(benchmark::State &state) {
    size_t bytes = size_t(state.range(0)) << 20;
    std::string path = wav_path(true, bytes);
    for (auto _ : state) read_whole_file(path, bytes, nullptr);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_FileCopyFreshPages(benchmark::State &state) {
    size_t bytes = size_t(state.range(0)) << 20;
    std::string path = wav_path(true, bytes);
    for (auto _ : state) {
        void *buf = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        FILE *f = fopen(path.c_str(), "rb");
        if (buf == MAP_FAILED || !f || fread(buf, 1, bytes, f) != bytes) { fprintf(stderr, "read failed\n"); exit(1); }
        fclose(f);
        benchmark::DoNotOptimize(static_cast<unsigned char *>(buf)[bytes / 2]);
        munmap(buf, bytes);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

void BM_Memcpy(benchmark::State &state) {
    size_t bytes = size_t(state.range(0)) << 20;
    std::vector<unsigned char> src;
    read_whole_file(wav_path(true, bytes), bytes, &src);
    for (auto _ : state) {
        unsigned char *dst = static_cast<unsigned char *>(malloc(bytes));
        memcpy(dst, src.data(), bytes);
        benchmark::DoNotOptimize(dst[bytes / 2]);
        free(dst);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

// The float file's samples, as a host hands them to quillon_transcribe_pcm.
std::vector<float> float_samples(size_t bytes) {
    float *samples = nullptr;
    int count = 0;
    char msg[WAV_MSG_SIZE];
    if (load_wav_samples(wav_path(false, bytes).c_str(), &samples, &count, msg) != 0) { fprintf(stderr, "%s\n", msg); exit(1); }
    std::vector<float> out(samples, samples + count);
    free(samples);
    return out;
}

void BM_Samples(benchmark::State &state, bool spike) {
    size_t bytes = size_t(state.range(0)) << 20;
    std::vector<float> pcm = float_samples(bytes);
    if (spike) pcm[0] = 1e8f;
    for (auto _ : state) {
        size_t first_to_clip;
        char msg[SAMPLE_MSG_SIZE];
        if (check_samples(pcm.data(), pcm.size(), &first_to_clip, msg) != 0) {
            state.SkipWithError(msg);
            break;
        }
        if (first_to_clip < pcm.size()) {
            float *copy = static_cast<float *>(alloc_large(pcm.size() * sizeof(float)));
            memcpy(copy, pcm.data(), first_to_clip * sizeof(float));
            clip_samples(pcm.data(), copy, first_to_clip, pcm.size());
            benchmark::DoNotOptimize(copy[pcm.size() / 2]);
            release_large(copy, pcm.size() * sizeof(float));
        }
        benchmark::DoNotOptimize(first_to_clip);
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(pcm.size() * sizeof(float)));
}

} // namespace

int main(int argc, char **argv) {
    long max_mb = 1024;
    if (const char *e = getenv("QUILLON_BENCH_MAX_MB")) max_mb = atol(e);
    std::vector<long> sizes;
    for (long mb = 1; mb <= max_mb; mb *= 4) sizes.push_back(mb);
    if (sizes.back() != max_mb && max_mb > 1) sizes.push_back(max_mb);

    char tmpl[] = "/tmp/quillon-reader-XXXXXX";
    const char *base = getenv("QUILLON_BENCH_DIR");
    std::string t = base ? std::string(base) + "/quillon-reader-XXXXXX" : std::string(tmpl);
    std::vector<char> dir(t.begin(), t.end());
    dir.push_back('\0');
    if (!mkdtemp(dir.data())) { perror("mkdtemp"); return 1; }
    g_dir = dir.data();
    for (long mb : sizes)
        for (bool pcm16 : {true, false}) write_wav(wav_path(pcm16, size_t(mb) << 20), pcm16, size_t(mb) << 20);

    for (long mb : sizes) {
        benchmark::RegisterBenchmark("Read/pcm16", BM_Read, true)->Arg(mb)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("Read/float", BM_Read, false)->Arg(mb)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("FileCopy", BM_FileCopy)->Arg(mb)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("FileCopyFreshPages", BM_FileCopyFreshPages)->Arg(mb)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("Memcpy", BM_Memcpy)->Arg(mb)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("Samples/within", BM_Samples, false)->Arg(mb)->Unit(benchmark::kMillisecond)->UseRealTime();
        benchmark::RegisterBenchmark("Samples/clipped", BM_Samples, true)->Arg(mb)->Unit(benchmark::kMillisecond)->UseRealTime();
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    for (long mb : sizes)
        for (bool pcm16 : {true, false}) unlink(wav_path(pcm16, size_t(mb) << 20).c_str());
    rmdir(g_dir.c_str());
    return 0;
}
