// Building and writing the result document for 1 to 10,000 segments.
//
//   documents_bench [--benchmark_...]
//
// The segments are held in memory, as the speech library holds them after a
// transcription, so the figure is the document's own cost: collecting "text_full",
// checking every text's UTF-8, building the tree and writing it.
#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "quillon_internal.h"

namespace {

struct segments {
    std::vector<std::string> text;
};

const char *text_of(void *ctx, int i) { return static_cast<segments *>(ctx)->text[size_t(i)].c_str(); }
int64_t t0_of(void *, int i) { return int64_t(i) * 300; }
int64_t t1_of(void *, int i) { return int64_t(i) * 300 + 250; }

// Segments as a real transcript has them: English words, and every third one Chinese
// characters, so the UTF-8 check sees multi-byte text.
segments make_segments(int n) {
    segments s;
    for (int i = 0; i < n; i++)
        s.text.push_back(i % 3 == 2 ? "\xe4\xb8\x89\xe4\xb8\x83\xe4\xb8\x80\xe5\x85\xab\xe4\xba\x94"
                                    : " three seven one eight five, and then two four nine");
    return s;
}

void BM_ResultDocument(benchmark::State &state) {
    segments s = make_segments(int(state.range(0)));
    segment_source src = {&s, int(state.range(0)), text_of, t0_of, t1_of};
    size_t bytes = 0;
    for (auto _ : state) {
        char *doc = json_result_document("english", &src);
        if (!doc) {
            state.SkipWithError("no document");
            break;
        }
        bytes = strlen(doc);
        benchmark::DoNotOptimize(doc);
        free(doc);
    }
    state.counters["segments"] = double(state.range(0));
    state.counters["doc_bytes"] = double(bytes);
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes));
}

} // namespace

BENCHMARK(BM_ResultDocument)->RangeMultiplier(10)->Range(1, 10000)->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
