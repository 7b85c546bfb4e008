// The plan of the hand-laid decoding paths, which design.cpp works out and paths.cpp lays
// into the weights; internal to make_model like make_model.h.
#pragma once

#include "make_model.h"

#include <cmath>
#include <vector>

namespace make_model {

// Categories of tokens, in the order of the category-to-category logits plan_paths sets.
enum { C_P = 0, C_Z = 1, C_S = 2, C_T = 3, C_E = 4 };

// Where the hand-laid paths sit in the two streams and how strong each part is: what the
// stages of paths.cpp write and what the decoder's final LayerNorm turns into logits.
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
Design plan_widths(const Options & o);
// The rest of the design, once the widths fit.
void   plan_paths(const Options & o, Design & g);

} // namespace make_model
