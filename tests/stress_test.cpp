// Many host threads at once, mixing every call of the interface for a bounded time.
// Nothing may crash or hang (a watchdog ends a hung run), every returned text must be a
// result document or an error document carrying one of the library's own messages, and
// the process must never hold more than one model.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "quillon.h"
#include "wav_builder.h"

namespace {

std::string model(const char *name) {
    const char *dir = getenv("QUILLON_TEST_MODELS");
    return std::string(dir ? dir : "models") + "/" + name;
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

bool starts_with(const std::string &s, const char *prefix) {
    return s.rfind(prefix, 0) == 0;
}

// The messages a transcription may carry in this run.
bool known_transcription_error(const std::string &msg) {
    return msg == "no model loaded \xE2\x80\x94 call quillon_load first" ||
           starts_with(msg, "whisper_full failed with code ");
}

std::string check_document(const char *json) {
    if (!json) return "null return";
    yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
    if (!doc) return std::string("not JSON: ") + json;
    yyjson_val *root = yyjson_doc_get_root(doc);
    std::string problem;
    yyjson_val *err = yyjson_obj_get(root, "error");
    if (err) {
        if (yyjson_obj_size(root) != 1 || !yyjson_is_str(err) || !known_transcription_error(yyjson_get_str(err)))
            problem = std::string("unexpected error document: ") + json;
    } else if (yyjson_obj_size(root) != 3 || !yyjson_is_str(yyjson_obj_get(root, "language")) ||
               !yyjson_is_str(yyjson_obj_get(root, "text_full")) ||
               !yyjson_is_arr(yyjson_obj_get(root, "segments"))) {
        problem = std::string("not a result document: ") + json;
    }
    yyjson_doc_free(doc);
    return problem;
}

// Empty when json is a well-formed answer, else what is wrong with it. Frees json.
std::string check_answer(char *json) {
    std::string problem = check_document(json);
    quillon_free_string(json);
    return problem;
}

TEST(Stress, MixedCallsFromManyThreads) {
    // two speech threads unless the run chooses (one, under the thread sanitizer)
    setenv("QUILLON_THREADS", "2", 0);
    const char *env_seconds = getenv("QUILLON_STRESS_SECONDS");
    const double seconds = env_seconds ? atof(env_seconds) : 10.0;
    const int n_threads = std::max(8u, std::thread::hardware_concurrency());
    const std::string good = model("stress.bin"), hostile = model("bad-tensor.bin");
    std::vector<float> pcm(16000);
    for (size_t i = 0; i < pcm.size(); i++) pcm[i] = 0.3f * std::sin(0.07f * float(i));
    const std::string wav_path = ::testing::TempDir() + "quillon-stress.wav";
    {
        std::vector<int16_t> ints;
        for (float v : pcm) ints.push_back(int16_t(v * 32767));
        wav::write_file(wav_path, wav::riff({wav::fmt(1, 1, 16000, 16), wav::data_chunk(wav::pcm16(ints))}));
    }

    // one model's footprint: resident memory with it loaded and used, against none
    long base_kb = resident_kb();
    ASSERT_EQ(quillon_load(good.c_str()), 0);
    quillon_free_string(quillon_transcribe_pcm(pcm.data(), int(pcm.size()), "en", 0));
    long one_model_kb = resident_kb() - base_kb;
    quillon_unload();

    std::mutex done_mutex;
    std::condition_variable done_cv;
    bool done = false;
    std::thread watchdog([&] {
        std::unique_lock<std::mutex> lock(done_mutex);
        if (!done_cv.wait_for(lock, std::chrono::duration<double>(seconds + 120), [&] { return done; })) {
            fprintf(stderr, "stress: still running %.0f s after its end: a deadlock\n", seconds + 120);
            fflush(stderr);
            _Exit(3);
        }
    });

    std::atomic<long> calls{0}, peak_kb{0};
    std::mutex problems_mutex;
    std::vector<std::string> problems;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    std::vector<std::thread> workers;
    for (int t = 0; t < n_threads; t++) {
        workers.emplace_back([&, t] {
            std::mt19937 rng(unsigned(t) * 7919u + 1);
            while (std::chrono::steady_clock::now() < deadline) {
                std::string problem;
                switch (rng() % 10) {
                case 0: case 1: case 2:
                    problem = check_answer(quillon_transcribe_pcm(pcm.data(), int(pcm.size()), rng() % 2 ? "en" : "auto", int(rng() % 2)));
                    break;
                case 3: case 4:
                    problem = check_answer(quillon_transcribe_file(wav_path.c_str(), "de", 0));
                    break;
                case 5:
                    if (quillon_load(good.c_str()) != 0) problem = "load failed";
                    break;
                case 6:
                    if (quillon_load(rng() % 2 ? hostile.c_str() : "/nonexistent/model.bin") != -1)
                        problem = "a bad model loaded";
                    break;
                case 7:
                    quillon_unload();
                    break;
                default: {
                    // the text may change under the reader; it must stay a readable string
                    const char *e = quillon_last_error();
                    if (!e || strnlen(e, 1024) >= 1024) problem = "last error not terminated";
                }
                }
                calls++;
                long kb = resident_kb();
                for (long p = peak_kb.load(); kb > p && !peak_kb.compare_exchange_weak(p, kb);) {
                }
                if (!problem.empty()) {
                    std::lock_guard<std::mutex> lock(problems_mutex);
                    if (problems.size() < 10) problems.push_back(problem);
                }
            }
        });
    }
    for (auto &w : workers) w.join();
    {
        std::lock_guard<std::mutex> lock(done_mutex);
        done = true;
    }
    done_cv.notify_all();
    watchdog.join();
    quillon_unload();
    remove(wav_path.c_str());

    for (const auto &p : problems) ADD_FAILURE() << p;
    // a second model would add a whole one's memory
    long extra_kb = peak_kb - base_kb - one_model_kb;
    printf("stress: %ld calls on %d threads in %.1f s; one model %ld kB, peak %ld kB above it\n",
           calls.load(), n_threads, seconds, one_model_kb, extra_kb);
    EXPECT_GT(calls.load(), n_threads);
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define QUILLON_UNDER_ASAN 1
#endif
#endif
#ifndef QUILLON_UNDER_ASAN
    EXPECT_LT(extra_kb, one_model_kb / 2) << "more than one model's memory was held";
#else
    // The address sanitizer keeps freed blocks resident in its quarantine, so the resident
    // size here says nothing about what the library holds; the plain build checks it.
    (void)extra_kb;
#endif
}

} // namespace
