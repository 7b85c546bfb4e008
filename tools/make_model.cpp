// make_model: writes small, deterministic whisper models in whisper.cpp's
// legacy ggml layout, for tests that need a real engine but no real model.
//
// The transcribing variants are not plain noise: a handful of weights are laid
// out by hand so that, on any audio, greedy decoding yields one segment per
// 30 s window,
//     <|0.00|> word <|T|> [<|endoftext|>]
// where T is the end of the strongest sound-to-silence step in the window (or
// the window end when there is none). Plain random weights tend to repeat one
// token until the text context is full, run through the temperature fallbacks
// and give timestamps unrelated to the audio, which makes poor fixtures.
// Everything else is seeded noise that the hand-laid paths dominate; the seed
// changes which word and which language come out. The word also depends on the
// task token, so translating and transcribing the same audio give different
// words and a test can tell whether the translate flag reached the engine.
//
// The weights are laid out as whisper.cpp's converter and quantize tool lay them
// out: every weight matrix in the file type's weight type, the two convolutions in
// f16 (f32 in an f32 file), everything else in f32. The weights are computed here
// without libm's transcendental functions (sin/cos/log/exp are our own), so they do not
// depend on libm; ggml's own conversion writes the f16 ones, and its quantiser every
// other weight type.
// A type too coarse for the hand-laid paths (q4_1, whose blocks cannot hold an exact
// zero, and the 2- and 1-bit types) blurs them, and that model decodes noise.

#include "ggml.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

namespace {

// ---------------------------------------------------------------- options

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

void usage(FILE * f) {
    std::fprintf(f,
        "usage: make_model [options] OUT.bin\n"
        "  --variant NAME     normal | no-space | bad-utf8 | bad-tensor (default normal)\n"
        "  --state N          audio and text state width (default 64; the hand-laid\n"
        "                     decoding paths need >= 32 and >= 8 per head, else plain noise)\n"
        "  --layers N         encoder and decoder layers both (default 1)\n"
        "  --audio-layers N   encoder layers\n"
        "  --text-layers N    decoder layers (whisper.cpp takes 2 with a vocabulary other\n"
        "                     than 51866 for a distilled model and drops timestamps)\n"
        "  --heads N          attention heads, must divide --state (default 1)\n"
        "  --n-vocab N        51864 (English-only), 51865 or 51866 (default 51865); fewer\n"
        "                     makes a bare model of plain noise that lists every token,\n"
        "                     small enough for a fuzzer's seeds: it loads, it does not decode\n"
        "  --n-audio-ctx N    encoder frames (default 1500 = 30 s)\n"
        "  --n-text-ctx N     decoder positions (default 448; up to 65536)\n"
        "  --mels N           80, or 128 as large-v3 (default 80); 1-128 in a bare model\n"
        "  --seed N           noise seed (default 1)\n"
        "  --ftype T          file type: a number whisper.cpp knows (0 f32, 1 f16, 2 q4_0, ...\n"
        "                     28 q2_0) or the name of its weight type, such as q4_K or iq1_s;\n"
        "                     --state must hold whole blocks of it (default 1)\n"
        "  --threads N        quantising threads (default: one per processor)\n");
}

bool parse_int(const char * s, long long lo, long long hi, long long & out) {
    char * end = nullptr;
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// The file types ggml_ftype_to_ggml_type maps; it aborts on any other.
bool known_file_type(long long ftype) {
    return (ftype >= 0 && ftype <= 3) || (ftype >= 7 && ftype <= 28);
}

ggml_type weight_type(int ftype) {
    return ggml_ftype_to_ggml_type((ggml_ftype) ftype);
}

// A file type by its number or by its weight type's name, or -1.
int parse_file_type(const char * s) {
    long long n = 0;
    if (parse_int(s, 0, 28, n)) {
        return known_file_type(n) ? (int) n : -1;
    }
    for (int ft = 0; ft <= 28; ++ft) {
        if (known_file_type(ft) && strcasecmp(s, ggml_type_name(weight_type(ft))) == 0) {
            return ft;
        }
    }
    return -1;
}

bool parse_args(int argc, char ** argv, Options & o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            std::exit(0);
        }
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "make_model: %s needs a value\n", a.c_str());
                return false;
            }
            const char * v = argv[++i];
            long long n = 0;
            bool ok = true;
            if      (a == "--variant")      { o.variant = v; }
            else if (a == "--state")        { ok = parse_int(v, 4, 4096, n);        o.state = (int) n; }
            else if (a == "--layers")       { ok = parse_int(v, 1, 1024, n);        o.audio_layers = o.text_layers = (int) n; }
            else if (a == "--audio-layers") { ok = parse_int(v, 1, 1024, n);        o.audio_layers = (int) n; }
            else if (a == "--text-layers")  { ok = parse_int(v, 1, 1024, n);        o.text_layers = (int) n; }
            else if (a == "--heads")        { ok = parse_int(v, 1, 64, n);          o.heads = (int) n; }
            else if (a == "--n-vocab")      { ok = parse_int(v, 1, 51866, n);       o.n_vocab = (int) n; }
            else if (a == "--n-audio-ctx")  { ok = parse_int(v, 1, 1500, n);        o.n_audio_ctx = (int) n; }
            else if (a == "--n-text-ctx")   { ok = parse_int(v, 16, 65536, n);      o.n_text_ctx = (int) n; }
            else if (a == "--mels")         { ok = parse_int(v, 1, 128, n);         o.n_mels = (int) n; }
            else if (a == "--seed")         { ok = parse_int(v, 0, INT64_MAX, n);   o.seed = (uint64_t) n; }
            else if (a == "--ftype")        { o.ftype = parse_file_type(v);         ok = o.ftype >= 0; }
            else if (a == "--threads")      { ok = parse_int(v, 1, 1024, n);        o.threads = (int) n; }
            else {
                std::fprintf(stderr, "make_model: unknown option %s\n", a.c_str());
                return false;
            }
            if (!ok) {
                std::fprintf(stderr, "make_model: bad value for %s: %s\n", a.c_str(), v);
                return false;
            }
            continue;
        }
        if (!o.out.empty()) {
            std::fprintf(stderr, "make_model: more than one output path\n");
            return false;
        }
        o.out = a;
    }
    if (o.out.empty()) {
        std::fprintf(stderr, "make_model: missing output path\n");
        return false;
    }
    if (o.variant != "normal" && o.variant != "no-space" && o.variant != "bad-utf8" && o.variant != "bad-tensor") {
        std::fprintf(stderr, "make_model: unknown variant %s\n", o.variant.c_str());
        return false;
    }
    if (o.n_vocab >= 51864 && o.n_mels != 80 && o.n_mels != 128) {
        std::fprintf(stderr, "make_model: --mels is 80 or 128 but in a bare model (--n-vocab below 51864)\n");
        return false;
    }
    if (o.state % o.heads != 0) {
        std::fprintf(stderr, "make_model: --heads must divide --state\n");
        return false;
    }
    // ggml quantises whole blocks only; whisper.cpp refuses such a file anyway
    const ggml_type wt = weight_type(o.ftype);
    if (o.state % ggml_blck_size(wt) != 0) {
        std::fprintf(stderr, "make_model: --state %d does not hold whole %s blocks of %lld values\n",
                     o.state, ggml_type_name(wt), (long long) ggml_blck_size(wt));
        return false;
    }
    return true;
}

// ------------------------------------------------------- portable numerics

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

double p_exp(double x) {
    const double k = std::floor(x / kLn2 + 0.5);
    const double r = x - k * kLn2;
    double term = 1.0, sum = 1.0;
    for (int i = 1; i < 30; ++i) {
        term *= r / i;
        sum  += term;
    }
    return std::ldexp(sum, (int) k);
}

double p_log(double x) {
    int e = 0;
    double m = std::frexp(x, &e); // m in [0.5, 1)
    if (m < 0.70710678118654752) {
        m *= 2.0;
        e -= 1;
    }
    const double s  = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double term = s, sum = 0.0;
    for (int i = 1; i < 60; i += 2) {
        sum  += term / i;
        term *= s2;
    }
    return 2.0 * sum + e * kLn2;
}

// sin and cos together; the argument is reduced to [-pi, pi] first
void p_sincos(double x, double & s, double & c) {
    x -= 2.0 * kPi * std::floor(x / (2.0 * kPi) + 0.5);
    const double x2 = x * x;
    double ts = x, tc = 1.0;
    s = 0.0;
    c = 0.0;
    for (int i = 0; i < 24; ++i) {
        s  += ts;
        c  += tc;
        ts *= -x2 / ((2.0 * i + 2.0) * (2.0 * i + 3.0));
        tc *= -x2 / ((2.0 * i + 1.0) * (2.0 * i + 2.0));
    }
}

// --------------------------------------------------------------- tensors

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
    Tensor & get(const std::string & name) {
        for (auto & t : tensors) {
            if (t.name == name) {
                return t;
            }
        }
        std::fprintf(stderr, "make_model: internal error, no tensor %s\n", name.c_str());
        std::exit(2);
    }
};

void fill_normal(Tensor & t, Rng & rng, double scale) {
    for (auto & v : t.data) {
        v = (float) (rng.normal() * scale);
    }
}

void fill_const(Tensor & t, float value) {
    for (auto & v : t.data) {
        v = value;
    }
}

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
bool bare(const Options & o) { return o.n_vocab < 51864; }

std::vector<std::string> make_vocab(const Options & o, const Vocab & voc) {
    const int n_words = bare(o) ? o.n_vocab : voc.eot;
    std::vector<std::string> words((size_t) n_words);
    for (int i = 0; i < n_words; ++i) {
        // bijective base 26 keeps every word distinct, so token_to_id is a bijection
        std::string w;
        for (int k = i + 1; k > 0; k = (k - 1) / 26) {
            w.insert(w.begin(), (char) ('a' + (k - 1) % 26));
        }
        std::string tok = " " + w;
        if (o.variant == "bad-utf8") {
            // every token ends inside a 3-byte sequence, so no concatenation is valid UTF-8
            tok += (i % 2 == 0) ? "\xE4" : "\xE4\xB8";
        }
        words[(size_t) i] = tok;
    }
    if (o.variant != "no-space" && !bare(o)) {
        // whisper_full looks " " up with map::at on the first step
        words[220] = " ";
    }
    return words;
}

// Mel filterbank as Whisper uses it: 80 (128 for large-v3) Slaney-scale triangles
// over 201 bins of a 400-point FFT at 16 kHz, area-normalised.
void make_filters(std::vector<float> & f, int n_mel, int & n_fft) {
    n_fft = 201;
    const double sr = 16000.0, fmax = 8000.0;
    const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = p_log(6.4) / 27.0;
    auto hz_to_mel = [&](double hz) {
        return hz < min_log_hz ? hz / f_sp : min_log_mel + p_log(hz / min_log_hz) / logstep;
    };
    auto mel_to_hz = [&](double m) {
        return m < min_log_mel ? m * f_sp : min_log_hz * p_exp(logstep * (m - min_log_mel));
    };
    std::vector<double> pts((size_t) n_mel + 2);
    const double m_hi = hz_to_mel(fmax);
    for (int i = 0; i < n_mel + 2; ++i) {
        pts[(size_t) i] = mel_to_hz(m_hi * i / (n_mel + 1));
    }
    f.assign((size_t) n_mel * n_fft, 0.0f);
    for (int m = 0; m < n_mel; ++m) {
        const double lo = pts[(size_t) m], ce = pts[(size_t) m + 1], hi = pts[(size_t) m + 2];
        const double enorm = 2.0 / (hi - lo);
        for (int k = 0; k < n_fft; ++k) {
            const double hz = k * sr / 400.0;
            const double w  = std::fmin((hz - lo) / (ce - lo), (hi - hz) / (hi - ce));
            f[(size_t) m * n_fft + k] = (float) (w > 0.0 ? w * enorm : 0.0);
        }
    }
}

// Symmetric 5x5 eigen-decomposition (cyclic Jacobi, sqrt only).
void jacobi5(double a[5][5], double v[5][5], double lambda[5]) {
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            v[i][j] = i == j ? 1.0 : 0.0;
        }
    }
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int p = 0; p < 5; ++p) {
            for (int q = p + 1; q < 5; ++q) {
                off += a[p][q] * a[p][q];
            }
        }
        if (off < 1e-24) {
            break;
        }
        for (int p = 0; p < 5; ++p) {
            for (int q = p + 1; q < 5; ++q) {
                if (std::fabs(a[p][q]) < 1e-300) {
                    continue;
                }
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 5; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                for (int k = 0; k < 5; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                for (int k = 0; k < 5; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
    for (int i = 0; i < 5; ++i) {
        lambda[i] = a[i][i];
    }
}

// ------------------------------------------------------------ the weights

std::string blk(const char * sys, int i, const char * rest) {
    return std::string(sys) + ".blocks." + std::to_string(i) + "." + rest;
}

void add_block(Model & m, const char * sys, int i, int n, ggml_type wtype, bool cross) {
    m.add(blk(sys, i, "mlp_ln.weight"), {n}, GGML_TYPE_F32);
    m.add(blk(sys, i, "mlp_ln.bias"), {n}, GGML_TYPE_F32);
    m.add(blk(sys, i, "mlp.0.weight"), {n, 4 * n}, wtype);
    m.add(blk(sys, i, "mlp.0.bias"), {4 * n}, GGML_TYPE_F32);
    m.add(blk(sys, i, "mlp.2.weight"), {4 * n, n}, wtype);
    m.add(blk(sys, i, "mlp.2.bias"), {n}, GGML_TYPE_F32);
    m.add(blk(sys, i, "attn_ln.weight"), {n}, GGML_TYPE_F32);
    m.add(blk(sys, i, "attn_ln.bias"), {n}, GGML_TYPE_F32);
    m.add(blk(sys, i, "attn.query.weight"), {n, n}, wtype);
    m.add(blk(sys, i, "attn.query.bias"), {n}, GGML_TYPE_F32);
    m.add(blk(sys, i, "attn.key.weight"), {n, n}, wtype);
    m.add(blk(sys, i, "attn.value.weight"), {n, n}, wtype);
    m.add(blk(sys, i, "attn.value.bias"), {n}, GGML_TYPE_F32);
    m.add(blk(sys, i, "attn.out.weight"), {n, n}, wtype);
    m.add(blk(sys, i, "attn.out.bias"), {n}, GGML_TYPE_F32);
    if (cross) {
        m.add(blk(sys, i, "cross_attn_ln.weight"), {n}, GGML_TYPE_F32);
        m.add(blk(sys, i, "cross_attn_ln.bias"), {n}, GGML_TYPE_F32);
        m.add(blk(sys, i, "cross_attn.query.weight"), {n, n}, wtype);
        m.add(blk(sys, i, "cross_attn.query.bias"), {n}, GGML_TYPE_F32);
        m.add(blk(sys, i, "cross_attn.key.weight"), {n, n}, wtype);
        m.add(blk(sys, i, "cross_attn.value.weight"), {n, n}, wtype);
        m.add(blk(sys, i, "cross_attn.value.bias"), {n}, GGML_TYPE_F32);
        m.add(blk(sys, i, "cross_attn.out.weight"), {n, n}, wtype);
        m.add(blk(sys, i, "cross_attn.out.bias"), {n}, GGML_TYPE_F32);
    }
}

// Residual blocks get sane random inputs but near-zero outputs, so each block is
// close to the identity and the hand-laid paths around them survive any depth.
void fill_block_noise(Model & m, const char * sys, int i, int n, Rng & rng, double out_scale, bool cross) {
    const double in_scale = 1.0 / std::sqrt((double) n);
    fill_const(m.get(blk(sys, i, "mlp_ln.weight")), 1.0f);
    fill_const(m.get(blk(sys, i, "attn_ln.weight")), 1.0f);
    fill_normal(m.get(blk(sys, i, "mlp.0.weight")), rng, in_scale);
    fill_normal(m.get(blk(sys, i, "mlp.0.bias")), rng, 0.1);
    fill_normal(m.get(blk(sys, i, "mlp.2.weight")), rng, out_scale / 2.0);
    fill_normal(m.get(blk(sys, i, "attn.query.weight")), rng, in_scale);
    fill_normal(m.get(blk(sys, i, "attn.key.weight")), rng, in_scale);
    fill_normal(m.get(blk(sys, i, "attn.value.weight")), rng, in_scale);
    fill_normal(m.get(blk(sys, i, "attn.out.weight")), rng, out_scale);
    if (cross) {
        fill_const(m.get(blk(sys, i, "cross_attn_ln.weight")), 1.0f);
        fill_normal(m.get(blk(sys, i, "cross_attn.query.weight")), rng, in_scale);
        fill_normal(m.get(blk(sys, i, "cross_attn.key.weight")), rng, in_scale);
        fill_normal(m.get(blk(sys, i, "cross_attn.value.weight")), rng, in_scale);
        fill_normal(m.get(blk(sys, i, "cross_attn.out.weight")), rng, out_scale);
    }
}

// The tensors, in the order whisper_model_load creates them; the loader accepts any order.
void add_tensors(const Options & o, Model & m) {
    const int n      = o.state;
    const int n_mels = o.n_mels;
    // whisper.cpp keeps the convolutions in f16 whatever the weight type, f32 in an f32 file
    const ggml_type wtype = weight_type(o.ftype);
    const ggml_type vtype = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    m.add("encoder.positional_embedding", {n, o.n_audio_ctx}, GGML_TYPE_F32);
    m.add("encoder.conv1.weight", {3, n_mels, n}, vtype);
    m.add("encoder.conv1.bias", {1, n}, GGML_TYPE_F32);
    m.add("encoder.conv2.weight", {3, n, n}, vtype);
    m.add("encoder.conv2.bias", {1, n}, GGML_TYPE_F32);
    m.add("encoder.ln_post.weight", {n}, GGML_TYPE_F32);
    m.add("encoder.ln_post.bias", {n}, GGML_TYPE_F32);
    for (int i = 0; i < o.audio_layers; ++i) {
        add_block(m, "encoder", i, n, wtype, false);
    }
    m.add("decoder.positional_embedding", {n, o.n_text_ctx}, GGML_TYPE_F32);
    m.add("decoder.token_embedding.weight", {n, o.n_vocab}, wtype);
    m.add("decoder.ln.weight", {n}, GGML_TYPE_F32);
    m.add("decoder.ln.bias", {n}, GGML_TYPE_F32);
    for (int i = 0; i < o.text_layers; ++i) {
        add_block(m, "decoder", i, n, wtype, true);
    }
}

// A model too narrow for the hand-laid paths: seeded noise everywhere.
void fill_plain_noise(const Options & o, Model & m, Rng & rng) {
    const int n = o.state;
    fill_normal(m.get("encoder.positional_embedding"), rng, 0.1);
    fill_normal(m.get("encoder.conv1.weight"), rng, 1.0 / std::sqrt(3.0 * o.n_mels));
    fill_normal(m.get("encoder.conv2.weight"), rng, 1.0 / std::sqrt(3.0 * n));
    // one draw order for both stacks, layer by layer, so equal depths give the bytes they always gave
    for (int i = 0; i < std::max(o.audio_layers, o.text_layers); ++i) {
        if (i < o.audio_layers) {
            fill_block_noise(m, "encoder", i, n, rng, 0.1 / std::sqrt((double) n), false);
        }
        if (i < o.text_layers) {
            fill_block_noise(m, "decoder", i, n, rng, 0.1 / std::sqrt((double) n), true);
        }
    }
    fill_normal(m.get("decoder.positional_embedding"), rng, 0.01);
    fill_normal(m.get("decoder.token_embedding.weight"), rng, 0.1);
    fill_const(m.get("decoder.ln.weight"), 1.0f);
}

// Categories of tokens, in the order of the category-to-category logits below.
enum { C_P = 0, C_Z = 1, C_S = 2, C_T = 3, C_E = 4 };

// Where the hand-laid paths sit in the two streams and how strong each part is: what the
// stages below write and what the decoder's final LayerNorm turns into logits.
struct Design {
    int n, dh, n_ctx;
    // J Fourier pairs encode a frame index; more pairs sharpen the timestamp peak.
    int J;

    // ---- encoder: stream dim 0 carries a sound-to-silence step detector,
    // dim 1 marks the last frame (the fallback end), dim 2 the first frame
    // (the conv's zero padding fakes a step there), dims 3.. a Fourier code of
    // the frame index as +/- pairs so the per-frame mean stays zero, and the
    // rest constant anchors so LayerNorm's scale barely depends on the detector.
    static constexpr int e_det = 0, e_last = 1, e_first = 2, e_four = 3;
    int                 n_anchor;
    double              anchor;
    std::vector<double> omega;  // the Fourier pairs' angular frequencies, per frame

    // ---- decoder stream layout
    static constexpr int d_cat = 0;   // 10 dims: 5 category coordinates and their negatives
    static constexpr int d_f   = 10;  // 2J dims: Fourier code of a timestamp
    int d_w;                          // word identity
    int n_w;
    int d_bal;                        // absorbs the sum so every vector is zero-mean for LayerNorm

    // eigenvectors (rows of vec by category) and eigenvalues of the category logits
    double vec[5][5], lam[5];
    // the task tokens' marker and signed direction in the word dims
    std::vector<double> t_mark, t_dir;

    const double tiny   = 1e-3;
    const double rho    = 0.10;  // norm of a token's own word vector
    const double rho_l  = 0.10;  // same for language tokens
    const double beta   = 0.05;  // a timestamp token's own Fourier part
    const double gamma  = 0.15;  // Fourier part written by cross-attention
    const double zeta   = 0.30;  // word-choice part written by the two attentions together
    // Audio and task share zeta equally, and the two task tokens push along one
    // direction with opposite signs: for both tasks to pick one word, that word
    // would need an audio score far beyond the best of the vocabulary's. The
    // shares add in quadrature, so the word logits keep their spread.
    const double zeta_a = zeta * std::sqrt(0.5); // written by cross-attention
    const double zeta_t = zeta * std::sqrt(0.5); // written by self-attention from the task token
    const double kappa  = 0.12;  // task tokens' marker, which self-attention keys on
    const double tau    = 0.06;  // task tokens' own signed part that self-attention copies
    const double alpha  = 5.0;   // logit per Fourier pair at the peak
    const double spread = 12.0;  // std of word logits: top word keeps most of the mass
    double h_norm;
    double sqn;

    bool fits() const { return n >= 32 && J >= 4; }

    void balance(float * v) const {
        double sum = 0.0;
        for (int d = 0; d < d_bal; ++d) {
            sum += v[d];
        }
        v[d_bal] = (float) -sum;
    }
    void fourier(int t, int j, double & c, double & s) const { p_sincos(omega[(size_t) j] * t, s, c); }
};

// The widths of the paths; the rest of the design needs them to fit (Design::fits).
Design plan_widths(const Options & o) {
    Design g;
    g.n     = o.state;
    g.dh    = g.n / o.heads;
    g.n_ctx = o.n_audio_ctx;
    // The pairs must fit the encoder (4 dims each), one attention head (2 each) and
    // the decoder next to its 11 fixed dims and at least 8 word dims.
    int J = 10;
    J = std::min(J, (g.n - 3) / 4);
    J = std::min(J, g.dh / 2);
    J = std::min(J, (g.n - 11 - 8) / 2);
    g.J = J;
    return g;
}

// Marker and task directions in the word dims: orthonormal, so the key ignores the
// task's sign and the value ignores the marker, and zero-sum, so LayerNorm's mean leaves
// them alone. A stream of their own keeps every other draw, and so the rest of the
// model, as it was.
void plan_task_directions(const Options & o, Design & g) {
    const int n_w = g.n_w;
    g.t_mark.assign((size_t) n_w, 0.0);
    g.t_dir.assign((size_t) n_w, 0.0);
    Rng trng(o.seed ^ 0x7a5c7a5c7a5c7a5cULL);
    for (std::vector<double> * v : { &g.t_mark, &g.t_dir }) {
        double mean = 0.0;
        for (auto & x : *v) {
            x = trng.normal();
            mean += x / n_w;
        }
        double dot = 0.0;
        for (int d = 0; d < n_w; ++d) {
            (*v)[(size_t) d] -= mean;
            dot += (*v)[(size_t) d] * g.t_mark[(size_t) d];
        }
        if (v == &g.t_mark) {
            dot = 0.0;
        }
        double norm2 = 0.0;
        for (int d = 0; d < n_w; ++d) {
            (*v)[(size_t) d] -= dot * g.t_mark[(size_t) d];
            norm2 += (*v)[(size_t) d] * (*v)[(size_t) d];
        }
        const double inv = 1.0 / std::sqrt(norm2);
        for (auto & x : *v) {
            x *= inv;
        }
    }
}

// The rest of the design, once the widths fit.
void plan_paths(const Options & o, Design & g) {
    const int n = g.n, J = g.J;
    g.n_anchor = n - Design::e_four - 4 * J;
    g.anchor   = g.n_anchor > 0 ? std::sqrt((double) (n - 2 * J) / g.n_anchor) : 0.0;
    g.omega.assign((size_t) J, 0.0);
    {
        // periods fall geometrically from twice the window to ~5.5 frames:
        // long ones disambiguate, short ones make neighbouring frames distinct
        const double p0 = 2.0 * std::max(1500, g.n_ctx), p1 = 5.5;
        for (int j = 0; j < J; ++j) {
            const double p = p0 * p_exp(p_log(p1 / p0) * j / (J - 1));
            g.omega[(size_t) j] = 2.0 * kPi / p;
        }
    }

    g.d_w = 10 + 2 * J;
    // A word's own vector adds spread * sqrt(n_w) * rho / zeta to its own logit at the next
    // step. Up to 225 dims (15 squared) that stays within 60, and the word with its audio
    // share stays below the timestamp that should follow it (80 after a word); wider, the
    // word repeats to the end of the window. Wider models leave the dims beyond unused.
    g.n_w   = std::min(n - 1 - g.d_w, 225);
    g.d_bal = n - 1;

    // Category-to-category logits, rows = category of the input token,
    // columns = category of the candidate, order P(rompt/special), Z(<|0.00|>),
    // S(other timestamps), T(ext), E(ndoftext). Each decoding step only needs
    // its own row to pick the right winner:
    //   after the task token: <|0.00|> (P->Z) and no-speech stays ~0 (P->P)
    //   after <|0.00|>:       a word (Z->T beats Z->E)
    //   after a word:         a timestamp (T->S, plus the Fourier peak) over
    //                         eot, and eot over words (T->E) when timestamps are off
    //   after a timestamp:    eot (S->E beats S->S plus the peak)
    // Tied embeddings make the matrix symmetric; the unused mirror entries are free.
    double sym[5][5] = {
        { -40,  80,   0,   0,   0 },
        {  80,   0,   0,  40,   0 },
        {   0,   0, -30,  80, 150 },
        {   0,  40,  80,   0, 100 },
        {   0,   0, 150, 100,   0 },
    };
    jacobi5(sym, g.vec, g.lam);

    g.h_norm = std::sqrt(1.0 + g.gamma * g.gamma * J + g.zeta * g.zeta);
    g.sqn    = std::sqrt((double) n);
    plan_task_directions(o, g);
}

void lay_encoder_positions(const Design & g, Model & m, Rng & rng) {
    const int n = g.n, J = g.J;
    Tensor & pe = m.get("encoder.positional_embedding");
    for (int t = 0; t < g.n_ctx; ++t) {
        float * row = &pe.data[(size_t) t * n];
        for (int d = 0; d < n; ++d) {
            row[d] = (float) (rng.normal() * g.tiny);
        }
        row[Design::e_last]  += t == g.n_ctx - 1 ? 1.0f : 0.0f;
        row[Design::e_first] += t == 0 ? 1.0f : 0.0f;
        for (int j = 0; j < J; ++j) {
            double c, s;
            g.fourier(t, j, c, s);
            row[Design::e_four + 4 * j + 0] += (float) c;
            row[Design::e_four + 4 * j + 1] -= (float) c;
            row[Design::e_four + 4 * j + 2] += (float) s;
            row[Design::e_four + 4 * j + 3] -= (float) s;
        }
        for (int a = 0; a < g.n_anchor; ++a) {
            const bool last_odd = (g.n_anchor % 2 == 1) && a == g.n_anchor - 1;
            row[Design::e_four + 4 * J + a] += last_odd ? 0.0f : (float) (a % 2 == 0 ? g.anchor : -g.anchor);
        }
    }
}

// conv1 channels 0 and 1: the drop of the mean log-mel level from frame
// f-1 to f+1, as two shifted GELUs whose difference is a ramp clipped to
// [0, 1]; clipping keeps loud steps from swamping the encoder LayerNorm.
// The zero-mean filter ignores absolute level, which Whisper's mel
// normalisation ties to the loudest frame anyway.
void lay_step_detector(const Options & o, const Design & g, Model & m, Rng & rng) {
    const int n = g.n, n_mels = o.n_mels;
    Tensor & w1 = m.get("encoder.conv1.weight");
    Tensor & b1 = m.get("encoder.conv1.bias");
    Tensor & w2 = m.get("encoder.conv2.weight");
    Tensor & b2 = m.get("encoder.conv2.bias");
    fill_normal(w1, rng, g.tiny);
    fill_normal(w2, rng, g.tiny);
    // the ramp spans a drop of 0.1 .. 0.2 normalised log-mel units (4 .. 8 dB)
    const double gain = 10.0, thresh = 1.0;
    for (int c = 0; c < n_mels; ++c) {
        for (int ch = 0; ch < 2; ++ch) {
            w1.data[((size_t) ch * n_mels + c) * 3 + 0] = (float) (gain / n_mels);
            w1.data[((size_t) ch * n_mels + c) * 3 + 1] = 0.0f;
            w1.data[((size_t) ch * n_mels + c) * 3 + 2] = (float) (-gain / n_mels);
        }
    }
    b1.data[0] = (float) -thresh;
    b1.data[1] = (float) (-thresh - 1.0);
    // conv2 channel 0: a step must hold for at least two of the three mel
    // frames it covers, so the one-frame artefacts at the window edges stay quiet
    for (int k = 0; k < 3; ++k) {
        w2.data[((size_t) Design::e_det * n + 0) * 3 + k] = 2.0f;
        w2.data[((size_t) Design::e_det * n + 1) * 3 + k] = -2.0f;
    }
    b2.data[Design::e_det] = -2.0f;
}

// Returns the norm of a task token's embedding, which self-attention's LayerNorm divides by.
double lay_token_embeddings(const Options & o, const Design & g, Model & m, Rng & rng) {
    const int n = g.n, J = g.J, n_w = g.n_w;
    const Vocab voc(o.n_vocab);
    Tensor & te = m.get("decoder.token_embedding.weight");
    double task_norm = 1.0;
    std::vector<float> row((size_t) n);
    for (int id = 0; id < o.n_vocab; ++id) {
        std::fill(row.begin(), row.end(), 0.0f);
        int cat;
        if (id < voc.eot)        cat = C_T;
        else if (id == voc.eot)  cat = C_E;
        else if (id == voc.beg)  cat = C_Z;
        else if (id > voc.beg)   cat = C_S;
        else                     cat = C_P;
        for (int d = 0; d < 5; ++d) {
            const double u = g.vec[cat][d] / std::sqrt(2.0);
            row[(size_t) Design::d_cat + d]     = (float) u;
            row[(size_t) Design::d_cat + 5 + d] = (float) -u;
        }
        if (cat == C_T || (id > voc.sot && id <= voc.sot + voc.n_langs)) {
            const double r = cat == C_T ? g.rho : g.rho_l;
            for (int d = 0; d < n_w; ++d) {
                row[(size_t) g.d_w + d] = (float) (rng.normal() * r / std::sqrt((double) n_w));
            }
        }
        if (id == voc.translate || id == voc.transcribe) {
            const double sgn = id == voc.translate ? 1.0 : -1.0;
            for (int d = 0; d < n_w; ++d) {
                row[(size_t) g.d_w + d] = (float) (g.kappa * g.t_mark[(size_t) d] + sgn * g.tau * g.t_dir[(size_t) d]);
            }
        }
        if (cat == C_S) {
            for (int j = 0; j < J; ++j) {
                double c, s;
                g.fourier(id - voc.beg, j, c, s);
                row[(size_t) Design::d_f + 2 * j]     = (float) (g.beta * c);
                row[(size_t) Design::d_f + 2 * j + 1] = (float) (g.beta * s);
            }
        }
        g.balance(row.data());
        if (id == voc.transcribe) {
            double norm2 = 0.0;
            for (float x : row) {
                norm2 += (double) x * x;
            }
            task_norm = std::sqrt(norm2);
        }
        std::memcpy(&te.data[(size_t) id * n], row.data(), sizeof(float) * (size_t) n);
    }
    return task_norm;
}

// The final LayerNorm's gains turn directions into the logits above; the
// category block follows the eigenvalues of the category logits, the bias stays zero.
void lay_output_norm(const Design & g, Model & m) {
    Tensor & dlnw = m.get("decoder.ln.weight");
    for (int d = 0; d < 5; ++d) {
        const float gd = (float) (g.lam[d] * g.h_norm / g.sqn);
        dlnw.data[(size_t) Design::d_cat + d]     = gd;
        dlnw.data[(size_t) Design::d_cat + 5 + d] = gd;
    }
    const float g_f = (float) (g.alpha * g.h_norm / (g.beta * g.gamma * g.sqn));
    for (int d = 0; d < 2 * g.J; ++d) {
        dlnw.data[(size_t) Design::d_f + d] = g_f;
    }
    const float g_w = (float) (g.spread * g.h_norm * std::sqrt((double) g.n_w) / (g.rho * g.zeta * g.sqn));
    for (int d = 0; d < g.n_w; ++d) {
        dlnw.data[(size_t) g.d_w + d] = g_w;
    }
    dlnw.data[(size_t) g.d_bal] = 0.0f;
}

// Cross-attention of decoder layer 0, head 0: a constant query looks for
// the strongest step (else the last frame) and copies that frame's Fourier
// code into the stream, plus a fixed random mix of it that picks the word.
void lay_cross_attention(const Design & g, Model & m, Rng & rng) {
    const int n = g.n, J = g.J, n_w = g.n_w;
    Tensor & qw = m.get(blk("decoder", 0, "cross_attn.query.weight"));
    Tensor & qb = m.get(blk("decoder", 0, "cross_attn.query.bias"));
    Tensor & kw = m.get(blk("decoder", 0, "cross_attn.key.weight"));
    Tensor & vw = m.get(blk("decoder", 0, "cross_attn.value.weight"));
    Tensor & ow = m.get(blk("decoder", 0, "cross_attn.out.weight"));
    fill_normal(qw, rng, g.tiny);
    fill_normal(kw, rng, g.tiny);
    fill_normal(vw, rng, g.tiny);
    fill_normal(ow, rng, g.tiny);
    qb.data[0] = 1.0f;
    // the engine scales scores by 1/sqrt(head width); undo it so the
    // weights below are plain logits per unit of normalised feature
    const double ks = std::sqrt((double) g.dh);
    const double l_step = 15.0, l_last = 15.0, l_first = 40.0;
    kw.data[(size_t) 0 * n + Design::e_det]   = (float) (l_step * ks);
    kw.data[(size_t) 0 * n + Design::e_last]  = (float) (l_last * ks);
    kw.data[(size_t) 0 * n + Design::e_first] = (float) (-l_first * ks);
    for (int j = 0; j < 2 * J; ++j) {
        const int src = Design::e_four + 2 * j; // cos+ for even j, sin+ for odd j
        vw.data[(size_t) j * n + src]     = 0.5f;
        vw.data[(size_t) j * n + src + 1] = -0.5f;
    }
    std::vector<double> mix((size_t) n_w * 2 * J);
    for (auto & x : mix) {
        x = rng.normal() / std::sqrt((double) n_w * J);
    }
    std::vector<float> col((size_t) n);
    for (int j = 0; j < 2 * J; ++j) {
        std::fill(col.begin(), col.end(), 0.0f);
        col[(size_t) Design::d_f + j] = (float) g.gamma;
        for (int d = 0; d < n_w; ++d) {
            col[(size_t) g.d_w + d] = (float) (g.zeta_a * mix[(size_t) d * 2 * J + j]);
        }
        g.balance(col.data());
        for (int d = 0; d < n; ++d) {
            ow.data[(size_t) d * n + j] = col[(size_t) d];
        }
    }
}

// Self-attention of decoder layer 0, head 0: a constant query finds the
// task token by its marker wherever the prompt puts it, and every later
// position gets the token's signed task part in its word-choice dims.
void lay_task_attention(const Design & g, Model & m, double task_norm) {
    const int n = g.n, n_w = g.n_w;
    Tensor & qw = m.get(blk("decoder", 0, "attn.query.weight"));
    Tensor & qb = m.get(blk("decoder", 0, "attn.query.bias"));
    Tensor & kw = m.get(blk("decoder", 0, "attn.key.weight"));
    Tensor & vw = m.get(blk("decoder", 0, "attn.value.weight"));
    Tensor & ow = m.get(blk("decoder", 0, "attn.out.weight"));
    // a query without noise leaves key dim 0 as the head's only score
    std::fill(qw.data.begin(), qw.data.begin() + (size_t) g.dh * n, 0.0f);
    qb.data[0] = 1.0f;
    std::fill(kw.data.begin(), kw.data.begin() + n, 0.0f);
    std::fill(vw.data.begin(), vw.data.begin() + n, 0.0f);
    // the marker scores ~57; another token's chance overlap with it scores
    // ~8 typically and under 40 at the vocabulary's extreme, so even a long
    // prompt leaves the task token all the weight
    const double ks = std::sqrt((double) g.dh), l_task = 60.0;
    for (int d = 0; d < n_w; ++d) {
        kw.data[(size_t) g.d_w + d] = (float) (l_task * ks * g.t_mark[(size_t) d]);
        vw.data[(size_t) g.d_w + d] = (float) g.t_dir[(size_t) d];
    }
    // value dim 0 holds +/- tau * sqrt(n) / task_norm; scale it to zeta_t
    const double c_out = g.zeta_t * task_norm / (g.tau * g.sqn);
    std::vector<float> col((size_t) n, 0.0f);
    for (int d = 0; d < n_w; ++d) {
        col[(size_t) g.d_w + d] = (float) (c_out * g.t_dir[(size_t) d]);
    }
    g.balance(col.data());
    for (int d = 0; d < n; ++d) {
        ow.data[(size_t) d * n + 0] = col[(size_t) d];
    }
}

// The stages in the order they draw from the seeded stream, which fixes every byte.
void build(const Options & o, Model & m) {
    add_tensors(o, m);
    fill_const(m.get("encoder.ln_post.weight"), 1.0f);
    Rng rng(o.seed);
    Design g = plan_widths(o);
    if (bare(o)) {
        fill_plain_noise(o, m, rng);
        return;
    }
    if (!g.fits()) {
        std::fprintf(stderr, "make_model: need --state >= 32 and --state/--heads >= 8 for the decoding paths; "
                             "writing plain noise\n");
        fill_plain_noise(o, m, rng);
        return;
    }
    plan_paths(o, g);

    const double block_out = g.tiny / std::sqrt((double) g.n);
    lay_encoder_positions(g, m, rng);
    lay_step_detector(o, g, m, rng);
    for (int i = 0; i < o.audio_layers; ++i) {
        fill_block_noise(m, "encoder", i, g.n, rng, block_out, false);
    }
    const double task_norm = lay_token_embeddings(o, g, m, rng);
    for (auto & v : m.get("decoder.positional_embedding").data) {
        v = (float) (rng.normal() * g.tiny);
    }
    lay_output_norm(g, m);
    for (int i = 0; i < o.text_layers; ++i) {
        fill_block_noise(m, "decoder", i, g.n, rng, block_out, true);
    }
    lay_cross_attention(g, m, rng);
    lay_task_attention(g, m, task_norm);
}

// ---------------------------------------------------------------- output

// Writes as it goes: a large-v3-shaped model would otherwise sit in memory twice.
struct Writer {
    FILE *               f;
    bool                 ok = true;
    std::vector<uint8_t> buf;
    explicit Writer(FILE * out) : f(out) {}
    void flush() {
        ok = ok && std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
        buf.clear();
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            buf.push_back((uint8_t) (v >> (8 * i)));
        }
    }
    void i32(int32_t v) { u32((uint32_t) v); }
    void f32(float f) {
        uint32_t v;
        std::memcpy(&v, &f, 4);
        u32(v);
    }
    void f16(const std::vector<float> & values) {
        std::vector<ggml_fp16_t> half(values.size());
        ggml_fp32_to_fp16_row(values.data(), half.data(), (int64_t) values.size());
        for (ggml_fp16_t h : half) {
            buf.push_back((uint8_t) h);
            buf.push_back((uint8_t) (h >> 8));
        }
    }
    void bytes(const std::string & s) { buf.insert(buf.end(), s.begin(), s.end()); }
};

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

void write_model(const Options & o, Model & m, Writer & w) {
    const Vocab voc(o.n_vocab);
    w.u32(0x67676d6cu); // "ggml"
    w.i32(o.n_vocab);
    w.i32(o.n_audio_ctx);
    w.i32(o.state);
    w.i32(o.heads);
    w.i32(o.audio_layers);
    w.i32(o.n_text_ctx);
    w.i32(o.state);
    w.i32(o.heads);
    w.i32(o.text_layers);
    w.i32(o.n_mels);
    w.i32(o.ftype);

    std::vector<float> filters;
    int n_fft = 0;
    make_filters(filters, o.n_mels, n_fft);
    w.i32(o.n_mels);
    w.i32(n_fft);
    for (float f : filters) {
        w.f32(f);
    }

    const std::vector<std::string> words = make_vocab(o, voc);
    w.i32((int32_t) words.size());
    for (const auto & s : words) {
        w.u32((uint32_t) s.size());
        w.bytes(s);
    }

    bool first = true;
    for (const auto & t : m.tensors) {
        w.i32((int32_t) t.ne.size());
        // a negative name length makes the loader size a std::vector from it
        const bool poison = first && o.variant == "bad-tensor";
        w.i32(poison ? -(int32_t) t.name.size() : (int32_t) t.name.size());
        w.i32(t.type);
        for (int d : t.ne) {
            w.i32(d);
        }
        w.bytes(t.name);
        if (t.type == GGML_TYPE_F32) {
            for (float v : t.data) {
                w.f32(v);
            }
        } else if (t.type == GGML_TYPE_F16) {
            w.f16(t.data);
        } else {
            const std::vector<uint8_t> blocks = quantize(t, o.threads);
            w.buf.insert(w.buf.end(), blocks.begin(), blocks.end());
        }
        w.flush();
        first = false;
    }
}

} // namespace

int main(int argc, char ** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        usage(stderr);
        return 1;
    }

    Model m;
    build(o, m);

    FILE * f = std::fopen(o.out.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "make_model: cannot open %s for writing\n", o.out.c_str());
        return 1;
    }
    Writer w(f);
    write_model(o, m, w);
    const bool closed = std::fclose(f) == 0;
    if (!w.ok || !closed) {
        std::fprintf(stderr, "make_model: short write to %s\n", o.out.c_str());
        return 1;
    }
    return 0;
}
