// The model file itself in whisper.cpp's legacy ggml layout: header, filterbank, tokens
// and tensors, little-endian, written tensor by tensor.

#include "make_model.h"
#include "rows.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace make_model {

namespace {

// Writes as it goes: a large-v3-shaped model would otherwise sit in memory twice.
struct Writer {
    FILE *               f;
    bool                 ok = true;
    // Holds bytes until flush(). The append methods never touch f, so a write error shows only in
    // ok after a flush.
    std::vector<uint8_t> buf;
    explicit Writer(FILE * out) : f(out) {}
    void flush() {
        // Once a write falls short, ok stays false and later flushes write nothing, though the
        // buffer is still emptied.
        ok = ok && std::fwrite(buf.data(), 1, buf.size(), f) == buf.size();
        buf.clear();
    }
    void u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) {
            // Lowest byte first whatever the host's order: 0x67676d6c goes out as 6c 6d 67 67.
            buf.push_back((uint8_t) (v >> (8 * i)));
        }
    }
    void i32(int32_t v) { u32((uint32_t) v); }
    void f32(float f) {
        uint32_t v;
        // Copies the bit pattern, where a cast would convert the value: 1.0f becomes 0x3f800000.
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

void write_model(const Options & o, Model & m, Writer & w) {
    const Vocab voc(o.n_vocab);
    w.u32(0x67676d6cu); // "ggml"
    w.i32(o.n_vocab);
    w.i32(o.n_audio_ctx);
    w.i32(o.state);
    w.i32(o.heads);
    w.i32(o.audio_layers);
    w.i32(o.n_text_ctx);
    // The text width and heads repeat the audio ones; quantize's read_header refuses a file whose
    // two widths differ.
    w.i32(o.state);
    w.i32(o.heads);
    w.i32(o.text_layers);
    w.i32(o.n_mels);
    w.i32(o.ftype);

    std::vector<float> filters;
    int n_fft = 0;
    // Sets n_fft as well as the filters, so it has to run before the sizes are written.
    make_filters(filters, o.n_mels, n_fft);
    w.i32(o.n_mels);
    w.i32(n_fft);
    for (float f : filters) {
        w.f32(f);
    }

    const std::vector<std::string> words = make_vocab(o, voc);
    // May be below n_vocab, since make_vocab stops at voc.eot unless the model is bare.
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
        // Only the sign changes: an 18-byte name is announced as -18, and its bytes still follow
        // in full.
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
            // Blocks never span rows, so the data is cut by ne[0]: 576000 values 384 wide make
            // 1500 rows.
            const int64_t n_per_row = t.ne[0];
            const std::vector<uint8_t> blocks =
                quantize_rows(t.type, t.data.data(), n_per_row, (int64_t) t.data.size() / n_per_row, o.threads);
            w.buf.insert(w.buf.end(), blocks.begin(), blocks.end());
        }
        // The first pass also sends the header, filterbank and vocabulary, still buffered until
        // then.
        w.flush();
        first = false;
    }
}

} // namespace

// Leaves f open for the caller; true means fwrite took every byte, which stdio may still be
// holding.
bool write_model_file(const Options & o, Model & m, FILE * f) {
    Writer w(f);
    write_model(o, m, w);
    return w.ok;
}

} // namespace make_model
