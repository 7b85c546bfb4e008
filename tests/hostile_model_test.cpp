// Corrupted model files: quillon_load must refuse each with the usual message and the
// process must survive. The cases start from the generated default model and break one
// section at a time.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>
#include <whisper.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "quillon.h"

namespace {

std::string read_file(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
}

uint32_t get32(const std::string &b, size_t at) {
    uint32_t v;
    memcpy(&v, b.data() + at, 4);
    return v;
}

void put32(std::string &b, size_t at, uint32_t v) {
    memcpy(&b[at], &v, 4);
}

// Where the sections of a model file begin.
struct layout {
    size_t hparams = 4, filters = 48, vocab, first_token, first_tensor, first_tensor_data;
};

layout find_layout(const std::string &b) {
    layout l;
    l.vocab = l.filters + 8 + size_t(get32(b, l.filters)) * get32(b, l.filters + 4) * 4;
    size_t at = l.first_token = l.vocab + 4;
    for (uint32_t i = 0, n = get32(b, l.vocab); i < n; i++) at += 4 + get32(b, at);
    l.first_tensor = at;
    l.first_tensor_data = at + 12 + 4 * get32(b, at) + get32(b, at + 4);
    return l;
}

// Gives the first tensor record of type from the type to instead, its data as it is.
bool retype_first(std::string &b, const layout &l, ggml_type from, ggml_type to) {
    for (size_t at = l.first_tensor; at + 12 <= b.size();) {
        uint32_t n_dims = get32(b, at), name_len = get32(b, at + 4), type = get32(b, at + 8);
        int64_t elements = 1;
        for (uint32_t d = 0; d < n_dims; d++) elements *= get32(b, at + 12 + 4 * d);
        if (type == uint32_t(from)) {
            put32(b, at + 8, uint32_t(to));
            return true;
        }
        at += 12 + 4 * n_dims + name_len + ggml_row_size(ggml_type(type), elements);
    }
    return false;
}

enum hparam { n_vocab, n_audio_ctx, n_audio_state, n_audio_head, n_audio_layer, n_text_ctx,
              n_text_state, n_text_head, n_text_layer, n_mels, ftype };

struct hostile_case {
    const char *name;
    std::function<void(std::string &, const layout &)> corrupt;
};

TEST(HostileModels, EachIsRefusedAndTheProcessSurvives) {
    const char *dir = getenv("QUILLON_TEST_MODELS");
    const std::string good = read_file(std::string(dir ? dir : "models") + "/test-tiny.bin");
    ASSERT_GT(good.size(), 100000u);
    const layout l = find_layout(good);
    auto set_hparam = [](hparam h, uint32_t v) {
        return [h, v](std::string &b, const layout &l) { put32(b, l.hparams + 4 * h, v); };
    };
    auto cut_at = [](std::function<size_t(const layout &)> where) {
        return [where](std::string &b, const layout &l) { b.resize(where(l)); };
    };
    const std::vector<hostile_case> cases = {
        {"empty file", [](std::string &b, const layout &) { b.clear(); }},
        {"wrong magic", [](std::string &b, const layout &) { b[0] ^= 1; }},
        {"only the magic", cut_at([](const layout &) { return size_t(4); })},
        {"cut inside the parameters", cut_at([](const layout &l) { return l.hparams + 20; })},
        {"cut inside the mel filters", cut_at([](const layout &l) { return l.filters + 1000; })},
        {"cut inside the vocabulary", cut_at([](const layout &l) { return l.first_token + 5000; })},
        {"cut after the vocabulary", cut_at([](const layout &l) { return l.first_tensor; })},
        {"cut inside a tensor record", cut_at([](const layout &l) { return l.first_tensor + 14; })},
        {"cut inside tensor data", cut_at([](const layout &l) { return l.first_tensor_data + 10; })},
        {"last tensor one byte short", [](std::string &b, const layout &) { b.pop_back(); }},
        {"zero audio heads", set_hparam(n_audio_head, 0)},
        {"zero text heads", set_hparam(n_text_head, 0)},
        {"heads do not divide the width", set_hparam(n_audio_head, 3)},
        {"text and audio widths differ", set_hparam(n_text_state, 128)},
        {"unknown file type 99", set_hparam(ftype, 99)},
        {"unknown file type 4", set_hparam(ftype, 4)},
        {"negative file type", set_hparam(ftype, uint32_t(-1))},
        {"negative vocabulary size", set_hparam(n_vocab, uint32_t(-5))},
        {"huge vocabulary size", set_hparam(n_vocab, 1u << 30)},
        {"huge audio context", set_hparam(n_audio_ctx, 1u << 28)},
        {"huge text context", set_hparam(n_text_ctx, 1u << 28)},
        {"1000 layers", set_hparam(n_audio_layer, 1000)},
        {"zero layers", set_hparam(n_text_layer, 0)},
        {"zero mels", set_hparam(n_mels, 0)},
        {"negative filter count", [](std::string &b, const layout &l) { put32(b, l.filters, uint32_t(-1)); }},
        {"huge filter count", [](std::string &b, const layout &l) { put32(b, l.filters, 1u << 30); }},
        {"vocabulary count 2^31-1", [](std::string &b, const layout &l) { put32(b, l.vocab, 0x7fffffffu); }},
        {"negative vocabulary count", [](std::string &b, const layout &l) { put32(b, l.vocab, uint32_t(-1)); }},
        {"token length 2^32-1", [](std::string &b, const layout &l) { put32(b, l.first_token, 0xffffffffu); }},
        {"tensor with 5 dimensions", [](std::string &b, const layout &l) { put32(b, l.first_tensor, 5); }},
        {"tensor with a negative dimension",
         [](std::string &b, const layout &l) { put32(b, l.first_tensor + 12, uint32_t(-64)); }},
        {"tensor dimensions that overflow",
         [](std::string &b, const layout &l) { put32(b, l.first_tensor + 12, 0x40000000u); }},
        {"negative tensor name length", [](std::string &b, const layout &l) { put32(b, l.first_tensor + 4, uint32_t(-3)); }},
        {"tensor name length 2^30", [](std::string &b, const layout &l) { put32(b, l.first_tensor + 4, 1u << 30); }},
        {"tensor name of 2000 bytes", [](std::string &b, const layout &l) {
             size_t name_at = l.first_tensor + 12 + 4 * get32(b, l.first_tensor);
             uint32_t old_len = get32(b, l.first_tensor + 4);
             put32(b, l.first_tensor + 4, 2000);
             b.replace(name_at, old_len, std::string(2000, 'n'));
         }},
        {"unknown tensor type 99", [](std::string &b, const layout &l) { put32(b, l.first_tensor + 8, 99); }},
        {"removed tensor type 4", [](std::string &b, const layout &l) { put32(b, l.first_tensor + 8, 4); }},
        {"tensor of the wrong shape", [](std::string &b, const layout &l) {
             uint32_t d0 = get32(b, l.first_tensor + 12), d1 = get32(b, l.first_tensor + 16);
             put32(b, l.first_tensor + 12, d1);
             put32(b, l.first_tensor + 16, d0);
         }},
    };
    std::string path = ::testing::TempDir() + "quillon-hostile.bin";
    for (const auto &c : cases) {
        std::string bytes = good;
        c.corrupt(bytes, l);
        write_file(path, bytes);
        EXPECT_EQ(quillon_load(path.c_str()), -1) << c.name;
        EXPECT_EQ(quillon_last_error(), "failed to load whisper model: " + path) << c.name;
    }
    write_file(path, good);
    EXPECT_EQ(quillon_load(path.c_str()), 0) << "the untouched file still loads";
    quillon_unload();
    remove(path.c_str());
}

// Files that get past whisper.cpp's own checks and then end the process as it sets up a
// state, as the model fuzzer found them; beside each, the deepest file of its kind that
// whisper.cpp sets up safely, which must still load. Bare models from make_model: a few
// kilobytes each.
TEST(HostileModels, FuzzerFindingsAreRefusedAndTheirNeighboursLoad) {
    const std::string make_model = QUILLON_MAKE_MODEL_PATH;
    struct finding {
        const char *name, *shape;
        int load;
    };
    const finding findings[] = {
        // each of a state's graphs has room for 4096 nodes; one more aborts in ggml's scheduler
        {"91 encoder layers", "--audio-layers 91 --n-vocab 50364", -1},
        {"90 encoder layers", "--audio-layers 90 --n-vocab 50364", 0},
        {"61 decoder layers", "--text-layers 61 --n-vocab 50364", -1},
        {"60 decoder layers", "--text-layers 60 --n-vocab 50364", 0},
        // whisper.cpp's special tokens have fixed ids up to the first timestamp token's
        // (50363); a transcription with a smaller vocabulary aborted reading its embedding
        {"16 tokens: none of whisper's special tokens", "", -1},
        {"50,363 tokens: all but the first timestamp token", "--n-vocab 50363", -1},
        {"50,364 tokens: every special token", "--n-vocab 50364", 0},
        // the state's buffers are set up for whole contexts as the file loads
        {"a text context of 8192 with 4 heads: 1 GiB of attention scores", "--heads 4 --n-text-ctx 8192", -1},
        {"51,000 tokens by 4096 positions: 800 MiB of logits", "--n-vocab 51000 --n-text-ctx 4096", -1},
        {"whisper's own contexts with 8 heads", "--heads 8 --n-audio-ctx 1500 --n-text-ctx 448 --n-vocab 51000", 0},
    };
    const std::string path = ::testing::TempDir() + "quillon-finding.bin";
    auto make = [&](const std::string &shape) {
        std::string cmd = make_model + " --state 32 --n-vocab 16 --mels 4 --n-audio-ctx 4 --n-text-ctx 16 " + shape +
                          " " + path + " 2>/dev/null";
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    };
    for (const finding &f : findings) {
        make(f.shape);
        EXPECT_EQ(quillon_load(path.c_str()), f.load) << f.name;
        if (f.load != 0) EXPECT_EQ(quillon_last_error(), "failed to load whisper model: " + path) << f.name;
        if (f.load == 0) {
            // what loads must also answer a transcription, with a result or an error
            std::vector<float> second(16000, 0.1f);
            char *doc = quillon_transcribe_pcm(second.data(), int(second.size()), "en", 0);
            EXPECT_NE(doc, nullptr) << f.name;
            quillon_free_string(doc);
        }
        quillon_unload();
    }

    // A q4_0 file whose first q4_0 weight says it is of another type of 18-byte blocks:
    // whisper.cpp reads it as q4_0 all the same, so only a type of 32-value blocks keeps
    // the records after it where the file says they are.
    const struct { const char *name; ggml_type type; int load; } retyped[] = {
        {"q1_0, 128 values a block: read past its end", GGML_TYPE_Q1_0, -1},
        {"iq4_nl, 32 values a block: read as it is written", GGML_TYPE_IQ4_NL, 0},
    };
    for (const auto &r : retyped) {
        make("--ftype q4_0 --n-vocab 50364");
        std::string bytes = read_file(path);
        ASSERT_TRUE(retype_first(bytes, find_layout(bytes), GGML_TYPE_Q4_0, r.type)) << r.name;
        write_file(path, bytes);
        EXPECT_EQ(quillon_load(path.c_str()), r.load) << r.name;
        quillon_unload();
    }
    remove(path.c_str());
}

// Before it aborts, ggml forks a debugger for its backtrace, from inside the load. The
// library's fork handler must not wait for the lock that very load holds: the process
// hung there instead of ending. Any log line of the load stands in for the abort here.
static void fork_like_ggml_backtrace(enum ggml_log_level, const char *, void *) {
    static bool forked = false;
    if (forked) return;
    forked = true;
    pid_t child = fork();
    if (child == 0) _exit(0);
    waitpid(child, nullptr, 0);
}

TEST(HostileModels, ForkFromInsideALoadDoesNotWaitForTheLoad) {
    const char *dir = getenv("QUILLON_TEST_MODELS");
    const std::string model = std::string(dir ? dir : "models") + "/test-tiny.bin";
    pid_t host = fork();
    ASSERT_GE(host, 0);
    if (host == 0) {
        alarm(60);  // a hang ends as SIGALRM
        whisper_log_set(fork_like_ggml_backtrace, nullptr);
        int rc = quillon_load(model.c_str());
        quillon_unload();
        _exit(rc == 0 ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(host, &status, 0), host);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << (WIFSIGNALED(status) ? "killed by signal " + std::to_string(WTERMSIG(status)) : "load failed");
}

} // namespace
