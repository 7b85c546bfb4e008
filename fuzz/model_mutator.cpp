// A structure-aware mutator for the model fuzzer. Random byte flips mostly die in the
// magic number or the first parameters, so most mutations here read the file as
// whisper.cpp's legacy layout (parameters, mel filters, vocabulary, tensor records),
// change fields of it, and write it back: counts, lengths, dimensions, types, names,
// whole records, a cut or a grown tail. Many keep the rest of the file consistent with
// the change (a new shape gets data of its size), so the mutated file gets past the
// library's check and into whisper.cpp's loader. libFuzzer's byte mutator stays in the
// mix, and takes over for input that does not even have the parameters.
#include <ggml.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" size_t LLVMFuzzerMutate(uint8_t *data, size_t size, size_t max_size);

namespace {

// Bytes of the input as they were, or the mutator's own once changed. Tensor data and
// the tail run to megabytes in the seeds of 256-value block types, and copying them on
// every mutation cost more than loading the file.
struct piece {
    const char *at = nullptr;
    size_t n = 0;
    bool owned = false;
    std::string own;
    const char *data() const { return owned ? own.data() : at; }
    size_t size() const { return owned ? own.size() : n; }
    std::string &mine() {
        if (!owned) own.assign(at, n), owned = true;
        return own;
    }
};

struct tensor_record {
    int32_t n_dims = 0, name_len = 0, type = 0;
    std::vector<int32_t> ne;
    std::string name;
    piece data;
};

struct model_fields {
    int32_t header[12] = {};  // the magic, then n_vocab ... ftype
    int32_t n_mel = 0, n_fft = 0;
    piece filters;
    int32_t n_tokens = 0;
    std::vector<std::string> tokens;
    std::vector<tensor_record> records;
    piece tail;  // whatever follows the last record that could be read whole
};

struct reader {
    const char *p;
    size_t n, at = 0;
    bool i32(int32_t *v) {
        if (n - at < 4) return false;
        memcpy(v, p + at, 4);
        at += 4;
        return true;
    }
    bool bytes(piece *out, int64_t len) {
        if (len < 0 || uint64_t(len) > n - at) return false;
        *out = piece{p + at, size_t(len)};
        at += size_t(len);
        return true;
    }
    bool bytes(std::string *out, int64_t len) {
        if (len < 0 || uint64_t(len) > n - at) return false;
        out->assign(p + at, size_t(len));
        at += size_t(len);
        return true;
    }
};

bool valid_type(int32_t type) {
    return type >= 0 && type < GGML_TYPE_COUNT && ggml_blck_size(ggml_type(type)) > 0 &&
           ggml_type_size(ggml_type(type)) > 0;
}

// The bytes a record's shape and type call for, or -1 when they name no whole rows.
int64_t data_size(const tensor_record &r) {
    if (!valid_type(r.type)) return -1;
    int64_t elements = 1;
    for (int32_t d : r.ne) {
        if (d < 0) return -1;
        elements *= d;
        if (elements > (int64_t(1) << 31)) return -1;
    }
    int64_t blck = ggml_blck_size(ggml_type(r.type));
    if (elements % blck) return -1;
    return elements / blck * int64_t(ggml_type_size(ggml_type(r.type)));
}

// False when not even the parameters are there; everything after what reads whole
// becomes the tail.
bool parse(const char *data, size_t size, model_fields *m) {
    reader in{data, size};
    for (int32_t &v : m->header)
        if (!in.i32(&v)) return false;
    size_t mark = in.at;
    auto rest_is_tail = [&] {
        in.at = mark;
        in.bytes(&m->tail, int64_t(size - mark));
        return true;
    };
    if (!in.i32(&m->n_mel) || !in.i32(&m->n_fft) || m->n_mel < 0 || m->n_fft < 0 ||
        int64_t(m->n_mel) * m->n_fft > (int64_t(1) << 40) || !in.bytes(&m->filters, int64_t(m->n_mel) * m->n_fft * 4)) {
        m->n_mel = m->n_fft = -1;  // written back as the tail alone
        return rest_is_tail();
    }
    mark = in.at;
    if (!in.i32(&m->n_tokens) || m->n_tokens < 0 || m->n_tokens > int32_t((size - in.at) / 4)) {
        m->n_tokens = -1;
        return rest_is_tail();
    }
    for (int32_t i = 0; i < m->n_tokens; i++) {
        int32_t len;
        std::string tok;
        if (!in.i32(&len) || !in.bytes(&tok, len)) return rest_is_tail();  // the count stays as read
        m->tokens.push_back(tok);
        mark = in.at;
    }
    for (;;) {
        mark = in.at;
        tensor_record r;
        if (!in.i32(&r.n_dims) || !in.i32(&r.name_len) || !in.i32(&r.type) || r.n_dims < 0 || r.n_dims > 4)
            break;
        r.ne.resize(size_t(r.n_dims));
        bool ok = true;
        for (int32_t &d : r.ne) ok = ok && in.i32(&d);
        int64_t bytes = data_size(r);
        if (!ok || bytes < 0 || !in.bytes(&r.name, r.name_len) || !in.bytes(&r.data, bytes)) break;
        m->records.push_back(std::move(r));
    }
    return rest_is_tail();
}

// Writes into libFuzzer's buffer, and stops where it is full: a cut file is as good a
// mutation as any.
struct writer {
    uint8_t *out;
    size_t cap, n = 0;
    void bytes(const void *p, size_t len) {
        size_t k = len < cap - n ? len : cap - n;
        memcpy(out + n, p, k);
        n += k;
    }
    void i32(int32_t v) { bytes(&v, 4); }
    void bytes(const piece &p) { bytes(p.data(), p.size()); }
    void bytes(const std::string &s) { bytes(s.data(), s.size()); }
};

size_t serialise(const model_fields &m, uint8_t *out, size_t cap) {
    writer w{out, cap};
    for (int32_t v : m.header) w.i32(v);
    if (m.n_mel >= 0) {
        w.i32(m.n_mel);
        w.i32(m.n_fft);
        w.bytes(m.filters);
        if (m.n_tokens >= 0) {
            w.i32(m.n_tokens);
            for (const std::string &t : m.tokens) {
                w.i32(int32_t(t.size()));
                w.bytes(t);
            }
            for (const tensor_record &r : m.records) {
                w.i32(r.n_dims);
                w.i32(r.name_len);
                w.i32(r.type);
                for (int32_t d : r.ne) w.i32(d);
                w.bytes(r.name);
                w.bytes(r.data);
            }
        }
    }
    w.bytes(m.tail);
    return w.n;
}

// splitmix64, seeded by libFuzzer, so a mutation can be replayed
struct rng {
    uint64_t s;
    uint64_t next() {
        uint64_t z = (s += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    size_t below(size_t n) { return n ? size_t(next() % n) : 0; }
    bool one_in(size_t n) { return below(n) == 0; }
};

// Counts and sizes where loaders go wrong: zero, one, the edges of signed and unsigned
// 32-bit arithmetic, whisper's own sizes, and the value beside the one there.
int32_t interesting(rng &r, int32_t was) {
    static const int64_t values[] = {0, 1, 2, 3, 4, 5, 7, 8, 16, 31, 32, 64, 80, 128, 200, 201, 255, 256, 384,
                                     448, 512, 1000, 1500, 3000, 4096, 50257, 51864, 51865, 51866, 65535,
                                     65536, 1 << 24, 1 << 30, INT32_MAX, -1, -2, INT32_MIN, 0xffffff00ll};
    switch (r.below(4)) {
    case 0: return int32_t(uint32_t(was) + uint32_t(r.below(5)) - 2u);  // unsigned: no overflow
    case 1: return r.one_in(2) ? int32_t(uint32_t(was) * 2u) : was / 2;
    case 2: return int32_t(uint32_t(was) ^ (1u << r.below(32)));
    default: return int32_t(values[r.below(sizeof values / sizeof values[0])]);
    }
}

// Data of the record's size again after its shape or type changed, from its old bytes
// repeated, so that the file stays consistent and its data stays plausible.
void fit_data(tensor_record &t) {
    int64_t want = data_size(t);
    if (want < 0 || want > (int64_t(1) << 26)) return;
    if (int64_t(t.data.size()) == want) return;
    std::string &d = t.data.mine();
    if (d.empty()) d.assign(16, '\0');
    size_t old = d.size();
    d.resize(size_t(want));
    for (size_t i = old; i < d.size(); i++) d[i] = d[i % old];
}

tensor_record *pick_record(rng &r, model_fields &m) {
    return m.records.empty() ? nullptr : &m.records[r.below(m.records.size())];
}

// The record of a tensor by name, or null.
tensor_record *record_named(model_fields &m, const char *name) {
    for (tensor_record &t : m.records)
        if (t.name == name) return &t;
    return nullptr;
}

// A parameter changed together with the one tensor shape that follows from it, so that
// whisper.cpp loads the file and sets up its state on the new value.
void mutate_parameter_consistently(rng &r, model_fields &m) {
    struct follows {
        int index;
        const char *tensor;
        size_t dim;
    };
    // indices into the header: 1 n_vocab, 2 n_audio_ctx, 6 n_text_ctx, 10 n_mels
    static const follows rules[] = {{2, "encoder.positional_embedding", 1},
                                    {6, "decoder.positional_embedding", 1},
                                    {1, "decoder.token_embedding.weight", 1},
                                    {10, "encoder.conv1.weight", 1}};
    const follows &f = rules[r.below(4)];
    int32_t v = r.one_in(3) ? interesting(r, m.header[f.index]) : int32_t(1 + r.below(r.one_in(2) ? 8 : 2048));
    m.header[f.index] = v;
    if (tensor_record *t = record_named(m, f.tensor)) {
        if (t->ne.size() > f.dim) t->ne[f.dim] = v;
        fit_data(*t);
    }
    if (f.index == 1 && m.n_tokens >= 0 && r.one_in(2) && v >= 0 && v < 70000) {
        m.tokens.resize(size_t(v), "x");
        m.n_tokens = v;
    }
}

void mutate_record(rng &r, model_fields &m) {
    tensor_record *t = pick_record(r, m);
    if (!t) return;
    switch (r.below(7)) {
    case 0:  // a dimension more or fewer
        if (r.one_in(2) && t->ne.size() < 4) t->ne.push_back(1 + int32_t(r.below(4)));
        else if (!t->ne.empty()) t->ne.pop_back();
        t->n_dims = r.one_in(8) ? interesting(r, t->n_dims) : int32_t(t->ne.size());
        break;
    case 1:
        if (!t->ne.empty()) {
            int32_t &d = t->ne[r.below(t->ne.size())];
            d = interesting(r, d);
        }
        break;
    case 2: t->type = r.one_in(4) ? interesting(r, t->type) : int32_t(r.below(GGML_TYPE_COUNT + 2)); break;
    case 3: t->name_len = interesting(r, t->name_len); return;  // the name's bytes stay
    case 4: t->name = m.records[r.below(m.records.size())].name; break;
    case 5:
        if (!t->name.empty()) t->name[r.below(t->name.size())] ^= char(1 << r.below(8));
        break;
    default:
        if (!t->ne.empty()) std::swap(t->ne.front(), t->ne.back());
        break;
    }
    t->name_len = int32_t(t->name.size());
    if (!r.one_in(6)) fit_data(*t);
}

void mutate_records(rng &r, model_fields &m) {
    if (m.records.empty()) return;
    size_t i = r.below(m.records.size()), j = r.below(m.records.size());
    switch (r.below(4)) {
    case 0: {
        tensor_record copy = m.records[i];
        m.records.insert(m.records.begin() + long(j), std::move(copy));
        break;
    }
    case 1: m.records.erase(m.records.begin() + long(i)); break;
    case 2: std::swap(m.records[i], m.records[j]); break;
    default: m.records.resize(i); break;  // the file ends after record i - 1
    }
}

void mutate_vocabulary(rng &r, model_fields &m) {
    if (m.n_tokens < 0) return;
    switch (r.below(4)) {
    case 0: m.n_tokens = interesting(r, m.n_tokens); break;  // the count no longer matches
    case 1:
        if (!m.tokens.empty()) m.tokens[r.below(m.tokens.size())].assign(r.below(300), char(r.below(256)));
        break;
    case 2:
        m.tokens.insert(m.tokens.begin() + long(r.below(m.tokens.size() + 1)), std::string(r.below(4), 'y'));
        m.n_tokens = int32_t(m.tokens.size());
        break;
    default:
        if (!m.tokens.empty()) m.tokens.erase(m.tokens.begin() + long(r.below(m.tokens.size())));
        m.n_tokens = int32_t(m.tokens.size());
        break;
    }
}

void mutate_filters(rng &r, model_fields &m) {
    if (m.n_mel < 0) return;
    if (r.one_in(2)) m.n_mel = interesting(r, m.n_mel);
    else m.n_fft = interesting(r, m.n_fft);
    int64_t cells = int64_t(m.n_mel) * m.n_fft;
    if (!r.one_in(4) && cells >= 0 && cells < (1 << 22)) m.filters.mine().resize(size_t(cells) * 4, '\0');
}

void mutate_tail(rng &r, model_fields &m) {
    if (r.one_in(2) || m.tail.size() == 0) {
        // a grown tail: the start of another record, or noise
        for (size_t n = r.below(48); n > 0; n--) m.tail.mine() += r.one_in(3) ? char(r.next()) : '\0';
    } else {
        m.tail.mine().resize(r.below(m.tail.size()));
    }
}

void mutate_fields(rng &r, model_fields &m) {
    switch (r.below(8)) {
    case 0: {
        int32_t &v = m.header[1 + r.below(11)];
        v = interesting(r, v);
        break;
    }
    case 1: m.header[11] = int32_t(r.below(40) + 1000 * r.below(3)); break;  // file type, and its version
    case 2: mutate_parameter_consistently(r, m); break;
    case 3: mutate_record(r, m); break;
    case 4: mutate_records(r, m); break;
    case 5: mutate_vocabulary(r, m); break;
    case 6: mutate_filters(r, m); break;
    default: mutate_tail(r, m); break;
    }
}

} // namespace

extern "C" size_t LLVMFuzzerCustomMutator(uint8_t *data, size_t size, size_t max_size, unsigned int seed) {
    rng r{seed};
    if (r.one_in(4)) return LLVMFuzzerMutate(data, size, max_size);
    // the input is read from a copy, as the mutation is written over it; the copy's
    // buffer is kept from call to call
    static std::vector<char> input;
    input.assign(data, data + size);
    model_fields m;
    if (!parse(input.data(), input.size(), &m)) return LLVMFuzzerMutate(data, size, max_size);
    for (size_t n = 1 + r.below(3); n > 0; n--) mutate_fields(r, m);
    size_t n = serialise(m, data, max_size);
    return r.one_in(16) ? r.below(n + 1) : n;  // or cut anywhere
}
