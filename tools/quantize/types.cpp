// The ten types quillon-quantize writes: whisper.cpp's quantize tool's, by its names.

#include "quantize.h"

#include <strings.h>

namespace quantize {

namespace {

// Row order is the order in which both name lists below come out.
const target_type k_types[] = {
    {"q4_0", GGML_TYPE_Q4_0, GGML_FTYPE_MOSTLY_Q4_0}, {"q4_1", GGML_TYPE_Q4_1, GGML_FTYPE_MOSTLY_Q4_1},
    {"q5_0", GGML_TYPE_Q5_0, GGML_FTYPE_MOSTLY_Q5_0}, {"q5_1", GGML_TYPE_Q5_1, GGML_FTYPE_MOSTLY_Q5_1},
    {"q8_0", GGML_TYPE_Q8_0, GGML_FTYPE_MOSTLY_Q8_0}, {"q2_k", GGML_TYPE_Q2_K, GGML_FTYPE_MOSTLY_Q2_K},
    {"q3_k", GGML_TYPE_Q3_K, GGML_FTYPE_MOSTLY_Q3_K}, {"q4_k", GGML_TYPE_Q4_K, GGML_FTYPE_MOSTLY_Q4_K},
    {"q5_k", GGML_TYPE_Q5_K, GGML_FTYPE_MOSTLY_Q5_K}, {"q6_k", GGML_TYPE_Q6_K, GGML_FTYPE_MOSTLY_Q6_K},
};

} // namespace

// Case is ignored, so "Q5_K" finds the q5_k row. The result points into the static table, so
// callers must not free it; an unknown name gives null.
const target_type * find_target_type(const std::string & name) {
    for (const target_type & t : k_types) {
        if (strcasecmp(name.c_str(), t.name) == 0) {
            return &t;
        }
    }
    return nullptr;
}

std::string target_type_names() {
    std::string names;
    for (const target_type & t : k_types) {
        names += (names.empty() ? "" : " ") + std::string(t.name);
    }
    return names;
}

// A row is quantised in whole blocks, so a type fits only if its block size divides WIDTH. With
// 384, blocks of 32 fit (q4_0 to q8_0) but the k types' 256 leaves 128. The result is empty when
// none fits.
std::string types_for_width(int64_t width) {
    std::string names;
    for (const target_type & t : k_types) {
        if (width % ggml_blck_size(t.type) == 0) {
            names += (names.empty() ? "" : ", ") + std::string(t.name);
        }
    }
    return names;
}

} // namespace quantize
