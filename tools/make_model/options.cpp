// make_model's command line: the options, their ranges and the checks across them, in a
// unit of their own because nothing else in the tool reads argv.

#include "make_model.h"

#include <strings.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace make_model {

// Arguments are read left to right into an Options that already holds the defaults, so a later
// option overrides an earlier one. Single values are range-checked as they are read, while rules
// that tie several options together wait until the loop has ended, because the options may come in
// any order. File types pass through a filter before they reach ggml's mapping. A failure prints
// one message to stderr and returns false, possibly leaving the Options half changed, so the
// caller must not use it then.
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

namespace {

// Accepts a decimal number only if it fills the whole string and lies in lo..hi, both ends
// included. On failure out is left untouched.
bool parse_int(const char * s, long long lo, long long hi, long long & out) {
    char * end = nullptr;
    // strtoll reports overflow through errno but never clears it, so an old error would otherwise
    // reject a good number.
    errno = 0;
    const long long v = std::strtoll(s, &end, 10);
    // end == s catches text with no digits, such as an empty string; *end catches trailing
    // characters, as in "12x".
    if (errno != 0 || end == s || *end != '\0' || v < lo || v > hi) {
        return false;
    }
    out = v;
    return true;
}

// The file types ggml_ftype_to_ggml_type maps; it aborts on any other.
bool known_file_type(long long ftype) {
    // 4, 5 and 6 lie inside the overall range but are refused.
    return (ftype >= 0 && ftype <= 3) || (ftype >= 7 && ftype <= 28);
}

} // namespace

// Pass only a type that known_file_type accepts; the mapping aborts the process on others.
ggml_type weight_type(int ftype) {
    return ggml_ftype_to_ggml_type((ggml_ftype) ftype);
}

namespace {

// A file type by its number or by its weight type's name, or -1.
int parse_file_type(const char * s) {
    long long n = 0;
    // A number from 0 to 28 is settled here, so "5" gives -1 without a name search. A larger
    // number such as "99" falls through to the names, matches none and also ends as -1.
    if (parse_int(s, 0, 28, n)) {
        return known_file_type(n) ? (int) n : -1;
    }
    for (int ft = 0; ft <= 28; ++ft) {
        // The known_file_type test must stay first, since weight_type would abort on the gaps.
        // Case is ignored, and if two file types shared a weight type the lower number would win.
        if (known_file_type(ft) && strcasecmp(s, ggml_type_name(weight_type(ft))) == 0) {
            return ft;
        }
    }
    return -1;
}

} // namespace

bool parse_args(int argc, char ** argv, Options & o) {
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "-h" || a == "--help") {
            usage(stdout);
            // Help ends the process with success at once, even if earlier arguments were
            // incomplete.
            std::exit(0);
        }
        if (a.size() > 2 && a.compare(0, 2, "--") == 0) {
            if (i + 1 >= argc) {
                std::fprintf(stderr, "make_model: %s needs a value\n", a.c_str());
                return false;
            }
            // The next argument is taken as the value whatever it looks like, so the loop index
            // moves past it here.
            const char * v = argv[++i];
            long long n = 0;
            bool ok = true;
            // A failed parse_int leaves n at 0 and that 0 is still stored, but the ok test below
            // returns before it is used. --layers sets both depths, so "--layers 4 --text-layers
            // 2" gives 4 and 2, while the reverse order gives 4 and 4.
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
    // 51864 is the same limit that bare() uses; below it any mel count from 1 to 128 stands.
    if (o.n_vocab >= 51864 && o.n_mels != 80 && o.n_mels != 128) {
        std::fprintf(stderr, "make_model: --mels is 80 or 128 but in a bare model (--n-vocab below 51864)\n");
        return false;
    }
    // heads is at least 1 by its range, so the remainder is defined. A state of 64 with 6 heads
    // leaves 4 and is refused.
    if (o.state % o.heads != 0) {
        std::fprintf(stderr, "make_model: --heads must divide --state\n");
        return false;
    }
    // ggml quantises whole blocks only; whisper.cpp refuses such a file anyway
    const ggml_type wt = weight_type(o.ftype);
    // Weight rows are state or four times state long, so testing state covers both. q4_0 has
    // blocks of 32, so 64 passes and 48 does not; f32 and f16 have blocks of one value and always
    // pass.
    if (o.state % ggml_blck_size(wt) != 0) {
        std::fprintf(stderr, "make_model: --state %d does not hold whole %s blocks of %lld values\n",
                     o.state, ggml_type_name(wt), (long long) ggml_blck_size(wt));
        return false;
    }
    return true;
}

} // namespace make_model
