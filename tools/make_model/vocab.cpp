// The token list a model file carries: made-up words, one per text token, which the
// variants spoil on purpose (no " " token, no valid UTF-8).

#include "make_model.h"

namespace make_model {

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

} // namespace make_model
