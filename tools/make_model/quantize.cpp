// The weights in ggml's quantised types, by ggml's own quantiser: apart from the writer
// because it is the one stage that runs on several threads.

#include "make_model.h"

#include <algorithm>
#include <thread>

namespace make_model {

// Rows in any type but f32 and f16, by ggml's quantiser as whisper.cpp's quantize tool
// calls it, on several threads: the i-quants' searches take up to a minute and a half per
// base-sized model on one, and each row is quantised on its own, so the bytes do not
// depend on the count. Three i-quants refuse to run without an importance matrix, which a
// real model gets from activations over sample inputs; every column equally important is
// the plain one, and noise weights have nothing better to offer. The blocks are built in
// a buffer of their own, which the allocator aligns as ggml's block structs need.
std::vector<uint8_t> quantize(const Tensor & t, int threads) {
    const int64_t n_per_row = t.ne[0];
    const int64_t rows = (int64_t) t.data.size() / n_per_row;
    std::vector<uint8_t> out(ggml_row_size(t.type, n_per_row) * (size_t) rows);
    uint8_t * dst = out.data();
    const std::vector<float> plain((size_t) n_per_row, 1.0f);
    const float * imatrix = ggml_quantize_requires_imatrix(t.type) ? plain.data() : nullptr;
    std::vector<std::thread> pool;
    const int64_t per = (rows + threads - 1) / threads;
    for (int64_t first = 0; first < rows; first += per) {
        const int64_t count = std::min(per, rows - first);
        pool.emplace_back([&t, dst, first, count, n_per_row, imatrix] {
            ggml_quantize_chunk(t.type, t.data.data(), dst, first * n_per_row, count, n_per_row, imatrix);
        });
    }
    for (auto & th : pool) {
        th.join();
    }
    return out;
}

} // namespace make_model
