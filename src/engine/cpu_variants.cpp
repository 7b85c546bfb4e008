// The CPU backend that ggml's registry gets in a portable build: of ggml's variants of
// it, each compiled for one family of x86-64 processors, the one that scores highest on
// this processor by ggml's own feature check, as ggml's loader would choose among its
// modules. The variants are linked in (cmake/cpu-variants), so nothing is loaded from
// any folder; one whose instructions this processor lacks scores 0 and is never entered.
#include "ggml-backend-impl.h"
#include "ggml-impl.h"

extern "C" {
#define QUILLON_CPU_VARIANT(id, name) \
    ggml_backend_reg_t quillon_cpu_init_##id(void); \
    int quillon_cpu_score_##id(void);
#include "cpu_variants.def"
#undef QUILLON_CPU_VARIANT
}

namespace {

struct cpu_variant {
    const char *name;
    int (*score)(void);
    ggml_backend_reg_t (*init)(void);
};

const cpu_variant variants[] = {
#define QUILLON_CPU_VARIANT(id, name) {name, quillon_cpu_score_##id, quillon_cpu_init_##id},
#include "cpu_variants.def"
#undef QUILLON_CPU_VARIANT
};

const cpu_variant &best_variant_here() {
    const cpu_variant *best = &variants[0];
    int best_score = -1;
    for (const cpu_variant &v : variants) {
        const int score = v.score();
        if (score > best_score) {
            best = &v;
            best_score = score;
        }
    }
    return *best;
}

}  // namespace

extern "C" ggml_backend_reg_t ggml_backend_cpu_reg(void) {
    static const ggml_backend_reg_t reg = [] {
        const cpu_variant &v = best_variant_here();
        GGML_LOG_DEBUG("ggml_backend_cpu_reg: CPU backend variant %s\n", v.name);
        return v.init();
    }();
    return reg;
}
