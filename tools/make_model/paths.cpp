// The hand-laid decoding paths: the few weights, laid out by design.h's plan, that make
// greedy decoding give one timestamped word per window, and the order the stages draw
// from the seeded stream in, which fixes every byte of the model.

#include "design.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

namespace make_model {

namespace {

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

} // namespace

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

} // namespace make_model
