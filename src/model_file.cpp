// The model file: opened without blocking, walked before whisper.cpp may read it, then
// handed to whisper.cpp through a loader on the same stream; and freed again.

#include "quillon_internal.h"

#include <whisper.h>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef __GLIBC__
#include <malloc.h>
#endif
#include <unistd.h>

#include <cstdint>
#include <cstdio>

// ---------------------------------------------------------------------------------
// Opening a path
// ---------------------------------------------------------------------------------

// Opens path for reading without blocking: a FIFO would otherwise wait for a writer, and
// a device or a directory may do anything. -1 when it cannot be opened.
int open_nonblocking(const char *path) {
    return open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
}

// The size of a regular file, or -1 for anything else: a FIFO, a socket or a device has
// no size to read up to, and a directory's end-of-file offset on ext4 is 2^63 - 1.
off_t regular_file_size(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return -1;
    return st.st_size;
}

// ---------------------------------------------------------------------------------
// The check
// ---------------------------------------------------------------------------------

// whisper.cpp reads a model file trusting every count and length in it: a zero head
// count divides by zero, an unknown weight type aborts the process or indexes past a
// table, a vocabulary or name length of 2^31 allocates gigabytes from a file of a few
// bytes. So the file's structure is walked first, seeking over the weights, and a file
// whose numbers cannot describe what it holds never reaches the speech library. Every
// check holds for any model that whisper.cpp itself writes.
namespace {
struct model_file {
    FILE *f;
    int64_t size;
    int64_t pos;
};
} // namespace

static bool model_read(model_file &m, void *out, int64_t n) {
    if (n < 0 || n > m.size - m.pos || fread(out, 1, size_t(n), m.f) != size_t(n)) return false;
    m.pos += n;
    return true;
}

// A short stretch (a vocabulary token) is read through the stream's buffer: a seek costs a
// system call, and a vocabulary has some 51,865 of them.
static bool model_skip(model_file &m, int64_t n) {
    if (n < 0 || n > m.size - m.pos) return false;
    if (n <= 256) {
        unsigned char discard[256];
        return model_read(m, discard, n);
    }
    if (fseeko(m.f, off_t(m.pos + n), SEEK_SET) != 0) return false;
    m.pos += n;
    return true;
}

static bool model_i32(model_file &m, int32_t *v) {
    unsigned char b[4];
    if (!model_read(m, b, 4)) return false;
    *v = int32_t(read_u32le(b));
    return true;
}

static bool known_file_type(int32_t ftype) {
    // the values ggml_ftype_to_ggml_type maps; any other value makes it abort
    int32_t t = ftype % 1000;
    return (t >= 0 && t <= 3) || (t >= 7 && t <= 28);
}

static double bytes_per_value(ggml_type type) {
    return double(ggml_type_size(type)) / double(ggml_blck_size(type));
}

// whisper.cpp sets up a state for the whole of both contexts as it loads: each attention
// score matrix holds context x context x heads floats (text x audio in the cross
// attention), and the logits vocabulary x text context. A file of 4 MB that claimed a text
// context of 16,707 had it reserve 3.4 GB, all of it touched at the first transcription.
// 512 MiB for each is three times what whisper's largest model takes (172 MiB: 1500 x 1500
// x 20 heads).
static bool state_buffers_bounded(int32_t n_vocab, int32_t n_audio_ctx, int32_t n_audio_head, int32_t n_text_ctx,
                                  int32_t n_text_head) {
    const double cap = 512.0 * 1024 * 1024 / 4, audio = n_audio_ctx, text = n_text_ctx;
    return audio * audio * n_audio_head <= cap && text * text * n_text_head <= cap &&
           text * audio * n_text_head <= cap && double(n_vocab) * text <= cap;
}

// On success *weight_type is the type of the file's weight matrices.
static bool model_header_plausible(model_file &m, ggml_type *weight_type) {
    int32_t magic, h[11];
    if (!model_i32(m, &magic) || uint32_t(magic) != 0x67676d6cu) return false;
    for (int32_t &v : h)
        if (!model_i32(m, &v)) return false;
    int32_t n_vocab = h[0], n_audio_ctx = h[1], n_audio_state = h[2], n_audio_head = h[3],
            n_audio_layer = h[4], n_text_ctx = h[5], n_text_state = h[6], n_text_head = h[7],
            n_text_layer = h[8], n_mels = h[9], ftype = h[10];
    for (int i = 0; i < 10; i++)
        if (h[i] <= 0) return false;
    if (n_audio_state % n_audio_head || n_text_state % n_text_head || n_audio_state != n_text_state)
        return false;
    // whisper.cpp builds each of a state's graphs in room for 4096 nodes and aborts the
    // process when one does not fit: with flash attention, as the library loads, the
    // encoder's holds 90 layers and the decoder's 60 (whisper.cpp 1.9.4; its own models
    // have at most 32).
    if (n_audio_layer > 90 || n_text_layer > 60) return false;
    if (!state_buffers_bounded(n_vocab, n_audio_ctx, n_audio_head, n_text_ctx, n_text_head)) return false;
    if (!known_file_type(ftype)) return false;
    ggml_type wtype = *weight_type = ggml_ftype_to_ggml_type(ggml_ftype(ftype % 1000));
    // A quantised weight row must hold whole blocks: whisper.cpp allocates every weight of
    // such a file before it refuses it at the first, and a ggml built with assertions aborts.
    if (n_text_state % ggml_blck_size(wtype)) return false;

    // The weights the parameters call for are allocated before any is read, so they must
    // fit in the file, each at the rate its type stores: the weight matrices in the file
    // type's weight type (ggml's smallest, q1_0, takes 0.14 bytes per value), the two
    // convolutions in f16 (f32 in an f32 file) as whisper.cpp lays them out, the
    // positional embeddings in 32-bit floats.
    ggml_type conv_type = wtype == GGML_TYPE_F32 ? GGML_TYPE_F32 : GGML_TYPE_F16;
    double n = n_text_state;
    double matrices = n_vocab * n + double(n_audio_layer) * 12 * n * n + double(n_text_layer) * 16 * n * n;
    double convolutions = double(n_mels) * 3 * n + 3 * n * n;
    double positions = (double(n_audio_ctx) + n_text_ctx) * n;
    return matrices * bytes_per_value(wtype) + convolutions * bytes_per_value(conv_type) + positions * 4 <=
           double(m.size);
}

static bool model_body_plausible(model_file &m, ggml_type wtype) {
    int32_t n_mel, n_fft, n_tokens;
    if (!model_i32(m, &n_mel) || !model_i32(m, &n_fft) || n_mel < 0 || n_fft < 0) return false;
    // whisper.cpp multiplies the two as 32-bit integers
    int64_t cells = int64_t(n_mel) * n_fft;
    if (cells > INT32_MAX || !model_skip(m, cells * 4)) return false;
    if (!model_i32(m, &n_tokens) || n_tokens < 0 || n_tokens > (m.size - m.pos) / 4) return false;
    for (int32_t i = 0; i < n_tokens; i++) {
        int32_t len;
        if (!model_i32(m, &len) || !model_skip(m, int64_t(uint32_t(len)))) return false;
    }
    // whisper.cpp stops at the end of the file, also inside the three numbers that begin a
    // tensor record; a record cut anywhere later would be read as zeros
    while (m.size - m.pos >= 12) {
        int32_t n_dims = 0, name_len = 0, type = 0;
        model_i32(m, &n_dims);
        model_i32(m, &name_len);
        model_i32(m, &type);
        if (n_dims < 0 || n_dims > 4 || name_len <= 0 || name_len > 256) return false;
        if (type < 0 || type >= GGML_TYPE_COUNT) return false;
        int64_t block = ggml_blck_size(ggml_type(type));
        if (block <= 0) return false;
        // whisper.cpp reads a weight at the size of the type it expects once the record's
        // type stores as many bytes a block: a record in blocks of another length (q1_0's
        // 128 values in the 18 bytes that hold 32 of q4_0) is read past its end, and every
        // record after it from the wrong place.
        if (block != 1 && block != ggml_blck_size(wtype)) return false;
        int64_t elements = 1;
        for (int32_t d = 0; d < n_dims; d++) {
            int32_t ne;
            if (!model_i32(m, &ne) || ne <= 0) return false;
            elements *= ne;
            if (elements > INT32_MAX) return false;
        }
        // not ggml_row_size, which asserts whole blocks: a hostile record need not hold them
        int64_t bytes = elements * int64_t(ggml_type_size(ggml_type(type))) / block;
        if (!model_skip(m, name_len) || !model_skip(m, bytes)) return false;
    }
    return true;
}

// False when the file cannot be a whisper model. Leaves f at its start.
static bool model_file_plausible(FILE *f, int64_t size) {
    model_file m = {f, size, 0};
    ggml_type wtype = GGML_TYPE_F32;
    bool ok = model_header_plausible(m, &wtype) && model_body_plausible(m, wtype);
    return fseeko(f, 0, SEEK_SET) == 0 && ok;
}

// ---------------------------------------------------------------------------------
// The loader
// ---------------------------------------------------------------------------------

void open_model(const char *path, model_stream *m) {
    int fd = open_nonblocking(path);
    if (fd < 0) return;
    off_t size = regular_file_size(fd);
    if (size <= 0 || !(m->f = fdopen(fd, "rb"))) {
        close(fd);
        return;
    }
    m->size = size;
}

static size_t file_loader_read(void *f, void *out, size_t n) {
    return fread(out, 1, n, static_cast<FILE *>(f));
}
static bool file_loader_eof(void *f) {
    return feof(static_cast<FILE *>(f)) != 0;
}
static void file_loader_close(void *) {}

// whisper.cpp gives its special tokens (start of transcript, the task and timestamp
// tokens, up to the first timestamp token) fixed ids; a vocabulary too small to hold them
// loads, and the first transcription then reads an embedding row past its end and aborts
// the process. Such a file is refused once whisper.cpp has read it, so that the model
// fuzzer's small files still reach all of whisper.cpp's loader.
static bool holds_special_tokens(whisper_context *ctx) {
    return whisper_n_vocab(ctx) > whisper_token_beg(ctx);
}

static whisper_context *init_model(FILE *f, whisper_context_params params) {
    whisper_model_loader loader = {f, file_loader_read, file_loader_eof, file_loader_close};
    whisper_context *ctx = whisper_init_with_params(&loader, params);
    if (ctx && !holds_special_tokens(ctx)) {
        free_model(ctx);
        return nullptr;
    }
    return ctx;
}

whisper_context *load_model(const model_stream &file) {
    whisper_context_params params = whisper_context_default_params();
    params.use_gpu = false;
    // flash attention never builds the attention score matrices: on the CPU it takes a
    // fifth off a transcription and some 70 MiB off tiny's peak
    params.flash_attn = true;
    return file.f && model_file_plausible(file.f, file.size) ? init_model(file.f, params) : nullptr;
}

// A model's buffers come from the allocator arena of whichever host thread loaded it, and
// glibc keeps freed arena memory for reuse; with hosts that load from many threads the
// process would keep several models' worth of freed memory. Handing it back right after
// the free keeps the process at one model's memory.
void free_model(whisper_context *ctx) {
    whisper_free(ctx);
#ifdef __GLIBC__
    malloc_trim(0);
#endif
}
