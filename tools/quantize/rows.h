// Rows of float values in one of ggml's quantised types, by ggml's own quantiser on several
// threads: shared by quillon-quantize and the tests' make_model, so that a model quantised
// by either has the same bytes.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <vector>

// ROWS rows of N_PER_ROW values each from SRC, in TYPE; N_PER_ROW holds whole blocks of it.
std::vector<uint8_t> quantize_rows(ggml_type type, const float * src, int64_t n_per_row, int64_t rows, int threads);
