// The plan of the hand-laid decoding paths: how wide each part is, where it sits in the
// streams and how strong it is, worked out before any weight is written.

#include "design.h"

#include <algorithm>
#include <cmath>

namespace make_model {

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

namespace {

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

} // namespace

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

} // namespace make_model
