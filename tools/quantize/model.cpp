// The model itself, in whisper.cpp's file layout: header, mel filter bank, vocabulary, then
// tensor records to the end of the file. Everything but the weight matrices is copied as
// it is; a record is read, checked, converted and written before the next, so that a
// large-v3 model is never in memory whole.

#include "quantize.h"
#include "rows.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#if __BYTE_ORDER__ != __ORDER_LITTLE_ENDIAN__
#error "the model file is little-endian, and is read and written here as the machine's own integers"
#endif

namespace quantize {

namespace {

const uint32_t k_magic = 0x67676d6cu;  // "ggml", whisper.cpp's legacy file
const uint32_t k_gguf  = 0x46554747u;  // "GGUF", the format of llama.cpp's models

const char * const k_header_fields[11] = {"n_vocab",      "n_audio_ctx", "n_audio_state", "n_audio_head",
                                          "n_audio_layer", "n_text_ctx", "n_text_state",  "n_text_head",
                                          "n_text_layer", "n_mels",      "ftype"};

// As whisper.cpp's quantize tool leaves them: the convolutions' biases and the positional
// embeddings are 2-D but stay in 32-bit floats, which whisper.cpp's loader expects them in.
const char * const k_matrices_kept[] = {"encoder.conv1.bias", "encoder.conv2.bias", "encoder.positional_embedding",
                                        "decoder.positional_embedding"};

// The input, read through a stream that counts what is left, so that a length in the file
// is checked against the file before anything is allocated for it.
struct input {
    std::string path;
    FILE *      f = nullptr;
    int64_t     size = 0, pos = 0;

    explicit input(const std::string & p) : path(p) {
        const int fd = open(p.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            throw failure("cannot read " + p + ": " + std::strerror(errno));
        }
        struct stat st;
        if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
            close(fd);
            throw failure(p + " is not a regular file");
        }
        size = st.st_size;
        if (!(f = fdopen(fd, "rb"))) {
            close(fd);
            throw failure("cannot read " + p + ": " + std::strerror(errno));
        }
    }
    ~input() { std::fclose(f); }
    input(const input &) = delete;
    input & operator=(const input &) = delete;

    int64_t left() const { return size - pos; }
    void    read(void * out, int64_t n, const std::string & where) {
        if (n > left()) {
            throw failure(path + " is cut short: it ends inside " + where);
        }
        if (n > 0 && std::fread(out, 1, (size_t) n, f) != (size_t) n) {
            throw failure("cannot read " + path + ": " + (std::ferror(f) ? std::strerror(errno) : "it shrank while read"));
        }
        pos += n;
    }
    int32_t i32(const std::string & where) {
        int32_t v;
        read(&v, 4, where);
        return v;
    }
    std::vector<uint8_t> bytes(int64_t n, const std::string & where) {
        if (n > left()) {
            throw failure(path + " is cut short: it ends inside " + where);
        }
        std::vector<uint8_t> b((size_t) n);
        read(b.data(), n, where);
        return b;
    }
};

failure not_a_model(const input & in, const std::string & why) {
    return failure(in.path + " is not a whisper.cpp model: " + why);
}

// The file types ggml_ftype_to_ggml_type maps; it aborts on any other.
bool known_file_type(int32_t t) {
    return (t >= 0 && t <= 3) || (t >= 7 && t <= 28);
}

failure already_quantized(const input & in, ggml_type type) {
    return failure(in.path + " is already quantized (" + ggml_type_name(type) +
                   "); quantize the f16 or f32 model it was made from");
}

failure width_refused(const target_type & type, int64_t width, const std::string & rows) {
    const std::string fit = types_for_width(width);
    return failure(std::string(type.name) + " stores rows in blocks of " + std::to_string(ggml_blck_size(type.type)) +
                   " values, and " + rows + " are " + std::to_string(width) + " wide: " +
                   (fit.empty() ? "no type here divides them" : "of the types here it takes " + fit));
}

struct output_stream {
    output_file & out;
    void i32(int32_t v) { out.write(&v, 4); }
    void bytes(const std::vector<uint8_t> & b) { out.write(b.data(), b.size()); }
};

struct header {
    uint32_t magic;
    int32_t  h[11];  // k_header_fields
    int32_t  n_vocab() const { return h[0]; }
};

// The header, checked before the output is made, so that a refused input or type leaves
// nothing behind even for a moment.
header read_header(input & in, const target_type & type) {
    header hd;
    if (in.size < 4) {
        throw not_a_model(in, in.size == 0 ? "it is empty" : "it is " + std::to_string(in.size) + " bytes long");
    }
    in.read(&hd.magic, 4, "its header");
    if (hd.magic == k_gguf) {
        throw failure(in.path + " is a GGUF file, not a whisper.cpp model");
    }
    if (hd.magic != k_magic) {
        throw not_a_model(in, "it does not begin with ggml's magic number");
    }
    int32_t * h = hd.h;
    for (int i = 0; i < 11; ++i) {
        h[i] = in.i32("its header");
    }
    for (int i = 0; i < 10; ++i) {
        if (h[i] <= 0) {
            throw not_a_model(in, std::string("its header gives ") + k_header_fields[i] + " = " + std::to_string(h[i]));
        }
    }
    const int32_t n_audio_state = h[2], n_audio_head = h[3], n_text_state = h[6], n_text_head = h[7];
    if (n_audio_state % n_audio_head || n_text_state % n_text_head || n_audio_state != n_text_state) {
        throw not_a_model(in, "its header's widths and heads do not fit together");
    }
    const int32_t ftype = h[10] % GGML_QNT_VERSION_FACTOR;
    if (h[10] < 0 || !known_file_type(ftype)) {
        throw not_a_model(in, "its header gives file type " + std::to_string(h[10]));
    }
    if (ftype != GGML_FTYPE_ALL_F32 && ftype != GGML_FTYPE_MOSTLY_F16) {
        throw already_quantized(in, ggml_ftype_to_ggml_type((ggml_ftype) ftype));
    }
    // every weight matrix's rows are n_text_state or four times as wide: checked here, before
    // any work, and again at each record
    if (n_text_state % ggml_blck_size(type.type)) {
        throw width_refused(type, n_text_state, "this model's rows");
    }
    return hd;
}

// With the file type of TYPE as whisper.cpp writes it: the quantisation format's version
// in the thousands, which its loader strips and logs.
void write_header(output_stream & out, header hd, const target_type & type) {
    hd.h[10] = GGML_QNT_VERSION * GGML_QNT_VERSION_FACTOR + type.ftype;
    out.out.write(&hd.magic, 4);
    for (int32_t v : hd.h) {
        out.i32(v);
    }
}

void copy_filters(input & in, output_stream & out) {
    const int32_t n_mel = in.i32("its mel filter bank"), n_fft = in.i32("its mel filter bank");
    // whisper.cpp multiplies the two as 32-bit integers
    if (n_mel <= 0 || n_fft <= 0 || (int64_t) n_mel * n_fft > INT32_MAX / 4) {
        throw not_a_model(in, "its mel filter bank is " + std::to_string(n_mel) + " x " + std::to_string(n_fft));
    }
    out.i32(n_mel);
    out.i32(n_fft);
    out.bytes(in.bytes((int64_t) n_mel * n_fft * 4, "its mel filter bank"));
}

void copy_vocabulary(input & in, output_stream & out, int32_t n_vocab) {
    const int32_t count = in.i32("its vocabulary");
    if (count < 0 || count > n_vocab) {
        throw not_a_model(in, "its vocabulary lists " + std::to_string(count) + " tokens, and its header " +
                                  std::to_string(n_vocab));
    }
    out.i32(count);
    for (int32_t i = 0; i < count; ++i) {
        const int32_t len = in.i32("its vocabulary");
        out.i32(len);
        out.bytes(in.bytes((int64_t) (uint32_t) len, "its vocabulary"));
    }
}

// One tensor record: its head as the file gives it.
struct record {
    int32_t     n_dims = 0, type = 0;
    int32_t     ne[4]  = {1, 1, 1, 1};
    int64_t     elements = 1;
    std::string name;
};

bool read_record_head(input & in, record & r) {
    if (in.left() == 0) {
        return false;
    }
    r = record();
    const std::string where = "a tensor record's head";
    r.n_dims = in.i32(where);
    const int32_t name_len = in.i32(where);
    r.type = in.i32(where);
    if (r.n_dims < 1 || r.n_dims > 4 || name_len < 1 || name_len > 256) {
        throw not_a_model(in, "a tensor record gives " + std::to_string(r.n_dims) + " dimensions and a name of " +
                                  std::to_string(name_len) + " bytes");
    }
    for (int i = 0; i < r.n_dims; ++i) {
        r.ne[i] = in.i32(where);
        r.elements *= r.ne[i];
        // whisper.cpp counts a tensor's values in a 32-bit integer
        if (r.ne[i] <= 0 || r.elements > INT32_MAX) {
            throw not_a_model(in, "a tensor record gives a dimension of " + std::to_string(r.ne[i]));
        }
    }
    const std::vector<uint8_t> name = in.bytes(name_len, where);
    r.name.assign(name.begin(), name.end());
    if (r.type != GGML_TYPE_F32 && r.type != GGML_TYPE_F16) {
        if (r.type > GGML_TYPE_F16 && r.type < GGML_TYPE_COUNT && ggml_is_quantized((ggml_type) r.type)) {
            throw already_quantized(in, (ggml_type) r.type);
        }
        throw not_a_model(in, "its tensor " + r.name + " has type " + std::to_string(r.type));
    }
    return true;
}

bool kept_as_it_is(const std::string & name) {
    for (const char * kept : k_matrices_kept) {
        if (name == kept) {
            return true;
        }
    }
    return false;
}

std::vector<float> as_floats(const record & r, const std::vector<uint8_t> & raw) {
    std::vector<float> values((size_t) r.elements);
    if (r.type == GGML_TYPE_F16) {
        ggml_fp16_to_fp32_row((const ggml_fp16_t *) raw.data(), values.data(), r.elements);
    } else {
        std::memcpy(values.data(), raw.data(), raw.size());
    }
    return values;
}

void write_record(output_stream & out, const record & r, ggml_type type, const std::vector<uint8_t> & data) {
    out.i32(r.n_dims);
    out.i32((int32_t) r.name.size());
    out.i32(type);
    for (int i = 0; i < r.n_dims; ++i) {
        out.i32(r.ne[i]);
    }
    out.out.write(r.name.data(), r.name.size());
    out.bytes(data);
}

// As whisper.cpp's quantize tool does it: every 2-D record but the four kept is a weight
// matrix and takes TYPE. The two 3-D convolutions are read by whisper.cpp in f16 from any
// quantised file, so those of an f32 file are written in f16 (whisper.cpp's tool copies
// them as they are, and its loader then refuses the file it wrote); the rest, 1-D, as is.
void copy_tensors(input & in, output_stream & out, const target_type & type, int threads) {
    record r;
    int count = 0;
    while (read_record_head(in, r)) {
        const std::vector<uint8_t> raw =
            in.bytes(r.elements * (int64_t) ggml_type_size((ggml_type) r.type), "its tensor " + r.name);
        if (r.n_dims == 2 && !kept_as_it_is(r.name)) {
            if (r.ne[0] % ggml_blck_size(type.type)) {
                throw width_refused(type, r.ne[0], "the rows of its tensor " + r.name);
            }
            const std::vector<float> values = as_floats(r, raw);
            write_record(out, r, type.type, quantize_rows(type.type, values.data(), r.ne[0], r.elements / r.ne[0], threads));
        } else if (r.n_dims == 3 && r.type == GGML_TYPE_F32) {
            std::vector<uint8_t> half((size_t) r.elements * sizeof(ggml_fp16_t));
            ggml_fp32_to_fp16_row((const float *) raw.data(), (ggml_fp16_t *) half.data(), r.elements);
            write_record(out, r, GGML_TYPE_F16, half);
        } else {
            write_record(out, r, (ggml_type) r.type, raw);
        }
        ++count;
    }
    if (count == 0) {
        throw failure(in.path + " is cut short: it ends before its first tensor");
    }
}

} // namespace

void quantize_model(const std::string & input_path, const std::string & output_path, const target_type & type,
                    int threads) {
    input in(input_path);
    const header hd = read_header(in, type);
    output_file file(output_path);
    output_stream out{file};
    write_header(out, hd, type);
    copy_filters(in, out);
    copy_vocabulary(in, out, hd.n_vocab());
    copy_tensors(in, out, type, threads);
    file.commit();
}

} // namespace quantize
