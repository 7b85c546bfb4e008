// The model's tensors: their names, shapes and types as whisper.cpp loads them, and the
// seeded noise that fills whatever the hand-laid decoding paths leave alone.

#include "make_model.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace make_model {

// Tensors are first created with their shapes and zeroed data, then looked up by name and filled
// in place. What no fill touches stays zero, which is how most biases get their value and why
// layer-norm gains must be set to one explicitly. The random fills share one Rng, so their order
// and the tensor sizes decide which numbers each tensor receives. Lookup is a linear scan that
// ends the process on an unknown name. The references it returns point into a vector, so finish
// adding tensors before keeping one.
Tensor & Model::get(const std::string & name) {
    for (auto & t : tensors) {
        if (t.name == name) {
            return t;
        }
    }
    std::fprintf(stderr, "make_model: internal error, no tensor %s\n", name.c_str());
    std::exit(2);
}

// Each element takes one normal(), which is four steps of the stream; resizing a tensor or moving
// a call therefore changes everything drawn after it.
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

// For example, "decoder", 0 and "attn.key.weight" give "decoder.blocks.0.attn.key.weight".
std::string blk(const char * sys, int i, const char * rest) {
    return std::string(sys) + ".blocks." + std::to_string(i) + "." + rest;
}

namespace {

// Only the matrices take wtype; biases and layer-norm gains stay f32. Shapes list the input width
// first, so {n, 4 * n} maps n values to 4n.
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
    // The key projection has no bias tensor, unlike query, value and out.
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

} // namespace

// Residual blocks get sane random inputs but near-zero outputs, so each block is
// close to the identity and the hand-laid paths around them survive any depth.
void fill_block_noise(Model & m, const char * sys, int i, int n, Rng & rng, double out_scale, bool cross) {
    // With n inputs of unit variance this keeps a weighted sum near unit variance; for n = 64 it
    // is 0.125.
    const double in_scale = 1.0 / std::sqrt((double) n);
    // Gains start at zero, and left so they would blank the normalised input.
    fill_const(m.get(blk(sys, i, "mlp_ln.weight")), 1.0f);
    fill_const(m.get(blk(sys, i, "attn_ln.weight")), 1.0f);
    fill_normal(m.get(blk(sys, i, "mlp.0.weight")), rng, in_scale);
    fill_normal(m.get(blk(sys, i, "mlp.0.bias")), rng, 0.1);
    // This matrix sums 4n inputs where attn.out sums n, so half the scale offsets the doubled
    // spread.
    fill_normal(m.get(blk(sys, i, "mlp.2.weight")), rng, out_scale / 2.0);
    fill_normal(m.get(blk(sys, i, "attn.query.weight")), rng, in_scale);
    fill_normal(m.get(blk(sys, i, "attn.key.weight")), rng, in_scale);
    fill_normal(m.get(blk(sys, i, "attn.value.weight")), rng, in_scale);
    fill_normal(m.get(blk(sys, i, "attn.out.weight")), rng, out_scale);
    // The cross-attention draws come last in a block, and only for cross blocks, whose tensors
    // add_block created under the same flag.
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
    // Dimensions are kernel width, input channels, output channels, so weight k of input c for
    // output ch sits at (ch * n_mels + c) * 3 + k.
    m.add("encoder.conv1.weight", {3, n_mels, n}, vtype);
    // The leading 1 lets one bias per channel broadcast over all frames.
    m.add("encoder.conv1.bias", {1, n}, GGML_TYPE_F32);
    m.add("encoder.conv2.weight", {3, n, n}, vtype);
    m.add("encoder.conv2.bias", {1, n}, GGML_TYPE_F32);
    m.add("encoder.ln_post.weight", {n}, GGML_TYPE_F32);
    m.add("encoder.ln_post.bias", {n}, GGML_TYPE_F32);
    for (int i = 0; i < o.audio_layers; ++i) {
        add_block(m, "encoder", i, n, wtype, false);
    }
    m.add("decoder.positional_embedding", {n, o.n_text_ctx}, GGML_TYPE_F32);
    // One row of n values per token, so token id starts at id * n in the data.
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
    // Each output sums 3 * n_mels inputs; with 80 mels the scale is about 0.065.
    fill_normal(m.get("encoder.conv1.weight"), rng, 1.0 / std::sqrt(3.0 * o.n_mels));
    fill_normal(m.get("encoder.conv2.weight"), rng, 1.0 / std::sqrt(3.0 * n));
    // one draw order for both stacks, layer by layer, so equal depths give the bytes they always gave
    for (int i = 0; i < std::max(o.audio_layers, o.text_layers); ++i) {
        // With two encoder layers and one decoder layer the order is encoder 0, decoder 0, encoder
        // 1.
        if (i < o.audio_layers) {
            fill_block_noise(m, "encoder", i, n, rng, 0.1 / std::sqrt((double) n), false);
        }
        if (i < o.text_layers) {
            fill_block_noise(m, "decoder", i, n, rng, 0.1 / std::sqrt((double) n), true);
        }
    }
    fill_normal(m.get("decoder.positional_embedding"), rng, 0.01);
    fill_normal(m.get("decoder.token_embedding.weight"), rng, 0.1);
    // The encoder's final gain is not set here because build has already filled it with ones.
    fill_const(m.get("decoder.ln.weight"), 1.0f);
}

} // namespace make_model
