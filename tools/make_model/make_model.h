// make_model's internal header: the options, the seeded stream, the model's tensors and
// the token ids, which every stage shares, and each stage's entry point. Not installed.
#pragma once

#include "ggml.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

namespace make_model {

// ---------------------------------------------------------------- options (options.cpp)

struct Options {
    int         state        = 64;
    int         audio_layers = 1;
    int         text_layers  = 1;
    int         heads        = 1;
    int         n_vocab      = 51865;
    int         n_audio_ctx  = 1500;   // 1500 frames of 20 ms: the 30 s window whisper.cpp seeks by
    int         n_text_ctx   = 448;
    int         n_mels       = 80;
    uint64_t    seed         = 1;
    int         ftype        = 1;
    int         threads      = (int) std::max(1u, std::thread::hardware_concurrency());
    std::string variant      = "normal";
    std::string out;
};

void      usage(FILE * f);
bool      parse_args(int argc, char ** argv, Options & o);
ggml_type weight_type(int ftype);

// ------------------------------------------------------- portable numerics (numerics.cpp)

// splitmix64: integer-only, so every platform draws the same stream.
struct Rng {
    uint64_t s;
    explicit Rng(uint64_t seed) : s(seed ^ 0x5eed5eed5eed5eedULL) {}
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ULL);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
        return z ^ (z >> 31);
    }
    // uniform in [0, 1) with 53 bits, exact in double
    double uniform() { return (double) (next() >> 11) * (1.0 / 9007199254740992.0); }
    // Irwin-Hall(4), rescaled to unit variance: bell-shaped without log/sqrt-of-random
    double normal() {
        const double u = uniform() + uniform() + uniform() + uniform();
        return (u - 2.0) * 1.7320508075688772;
    }
};

const double kPi  = 3.14159265358979323846;
const double kLn2 = 0.69314718055994530942;

double p_exp(double x);
double p_log(double x);
void   p_sincos(double x, double & s, double & c);
void   jacobi5(double a[5][5], double v[5][5], double lambda[5]);

// --------------------------------------------------------------- tensors (tensors.cpp)

struct Tensor {
    std::string        name;
    std::vector<int>   ne;     // ggml order: ne[0] is the contiguous dimension
    ggml_type          type;
    std::vector<float> data;
    Tensor(std::string n, std::vector<int> dims, ggml_type t)
        : name(std::move(n)), ne(std::move(dims)), type(t) {
        size_t count = 1;
        for (int d : ne) {
            count *= (size_t) d;
        }
        data.assign(count, 0.0f);
    }
};

struct Model {
    std::vector<Tensor> tensors;
    Tensor & add(const std::string & name, std::vector<int> ne, ggml_type type) {
        tensors.emplace_back(name, std::move(ne), type);
        return tensors.back();
    }
    Tensor & get(const std::string & name);
};

void        fill_normal(Tensor & t, Rng & rng, double scale);
void        fill_const(Tensor & t, float value);
std::string blk(const char * sys, int i, const char * rest);
void        fill_block_noise(Model & m, const char * sys, int i, int n, Rng & rng, double out_scale, bool cross);
void        add_tensors(const Options & o, Model & m);
void        fill_plain_noise(const Options & o, Model & m, Rng & rng);

// ---------------------------------------------------------------- vocabulary (vocab.cpp)

// Token ids exactly as the loader derives them from n_vocab.
struct Vocab {
    bool multilingual;
    int  eot, sot, n_langs, translate, transcribe, solm, prev, nosp, not_ts, beg;
    explicit Vocab(int n_vocab) {
        multilingual = n_vocab >= 51865;
        const int ml = multilingual ? 1 : 0;
        n_langs    = n_vocab - 51765 - ml;
        // only eot and sot move by one; the rest move by the extra languages
        const int dt = multilingual ? n_langs - 98 : 0;
        eot        = 50256 + ml;
        sot        = 50257 + ml;
        translate  = 50357 + dt;
        transcribe = 50358 + dt;
        solm       = 50359 + dt;
        prev       = 50360 + dt;
        nosp       = 50361 + dt;
        not_ts     = 50362 + dt;
        beg        = 50363 + dt;
    }
};

// Text tokens the file itself lists; the loader names the special ones.
inline bool bare(const Options & o) { return o.n_vocab < 51864; }

std::vector<std::string> make_vocab(const Options & o, const Vocab & voc);

// ---------------------------------------------------------------- filters (filters.cpp)

void make_filters(std::vector<float> & f, int n_mel, int & n_fft);

// ---------------------------------------------------------------- the weights (paths.cpp)

void build(const Options & o, Model & m);

// ---------------------------------------------------------------- output (write.cpp)

// false when a write fell short; the caller still closes the file
bool                 write_model_file(const Options & o, Model & m, FILE * f);

} // namespace make_model
