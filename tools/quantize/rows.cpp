// The one place where weights meet ggml's quantiser, as whisper.cpp's quantize tool calls it.

#include "rows.h"

#include <algorithm>
#include <thread>

// Each row is quantised on its own, so the bytes do not depend on the thread count; the
// threads only share the rows out (the i-quants' searches take up to a minute and a half
// per base-sized model on one). Three i-quants refuse to run without an importance
// matrix, which a real model gets from activations over sample inputs; every column
// equally important is the plain one. ggml's tables for a type are set up once, before the
// threads start, rather than by whichever thread reaches them first. The blocks are built
// in a buffer of their own, which the allocator aligns as ggml's block structs need.
std::vector<uint8_t> quantize_rows(ggml_type type, const float * src, int64_t n_per_row, int64_t rows, int threads) {
    std::vector<uint8_t> out(ggml_row_size(type, n_per_row) * (size_t) rows);
    if (rows == 0) {
        return out;
    }
    uint8_t * dst = out.data();
    const std::vector<float> plain((size_t) n_per_row, 1.0f);
    const float * imatrix = ggml_quantize_requires_imatrix(type) ? plain.data() : nullptr;
    ggml_quantize_init(type);
    const int64_t per = (rows + std::max(threads, 1) - 1) / std::max(threads, 1);
    std::vector<std::thread> pool;
    for (int64_t first = 0; first < rows; first += per) {
        const int64_t count = std::min(per, rows - first);
        pool.emplace_back([=] {
            ggml_quantize_chunk(type, src, dst, first * n_per_row, count, n_per_row, imatrix);
        });
    }
    for (auto & th : pool) {
        th.join();
    }
    return out;
}
