// Every file type the model check accepts, in models of whisper's real shapes that
// make_model writes with ggml's own quantisers: quillon_load must take each file that
// whisper.cpp itself loads, give a result document from it, and refuse each that
// whisper.cpp refuses. The models are made here, one at a time, and removed after use,
// unless QUILLON_MODEL_CACHE names a folder to keep them in; whisper.cpp's own verdict
// comes from a child process, which a file it cannot take may abort.
#include <gtest/gtest.h>

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "model_support.h"
#include "whisper.h"

extern char **environ;

namespace {

const bool g_threads_set = setenv("QUILLON_THREADS", "2", 0) == 0;

struct weight_type {
    int ftype;
    const char *name;
    // whether whisper.cpp 1.9.4 loads a tiny-sized (384 wide) and a base-sized (512) file
    bool tiny, base;
};

// Types of 256-value blocks cannot fill a row of 384: whisper.cpp refuses such a file at
// its first weight (ggml's own assertion stops it first in a build with assertions).
const weight_type k_types[] = {
    {0, "f32", true, true},         {1, "f16", true, true},        {2, "q4_0", true, true},
    {3, "q4_1", true, true},        {7, "q8_0", true, true},       {8, "q5_0", true, true},
    {9, "q5_1", true, true},        {10, "q2_K", false, true},     {11, "q3_K", false, true},
    {12, "q4_K", false, true},      {13, "q5_K", false, true},     {14, "q6_K", false, true},
    {15, "iq2_xxs", false, true},   {16, "iq2_xs", false, true},   {17, "iq3_xxs", false, true},
    {18, "iq1_s", false, true},     {19, "iq4_nl", true, true},    {20, "iq3_s", false, true},
    {21, "iq2_s", false, true},     {22, "iq4_xs", false, true},   {23, "iq1_m", false, true},
    {24, "bf16", true, true},       {25, "mxfp4", true, true},     {26, "nvfp4", true, true},
    {27, "q1_0", true, true},       {28, "q2_0", true, true},
};

// Real widths, vocabularies and mel bands, but one layer each way and a text context of 32.
// Every layer of a model holds tensors of the same shapes, so one layer meets the model
// check and whisper.cpp's loader with every shape that more would, while the i-quants'
// searches, which take most of this test's time, have half the values to quantise. A type
// that blurs the generator's hand-laid decoding paths (q4_1's offsets, the 1- and 2-bit
// types) leaves noise that greedy decoding repeats to the end of the context at every
// fallback temperature, minutes for one window at whisper's 448.
const std::vector<std::string> k_tiny = {"--state", "384", "--heads", "6", "--layers", "1", "--n-text-ctx", "32"};
const std::vector<std::string> k_base = {"--state", "512", "--heads", "8", "--layers", "1", "--n-text-ctx", "32"};
const std::vector<std::string> k_large_v3 = {"--state", "1280", "--heads", "20", "--layers", "2", "--mels",
                                             "128", "--n-vocab", "51866", "--n-text-ctx", "32"};

bool make_model(std::vector<std::string> args, const std::string &out) {
    const char *tool = getenv("QUILLON_MAKE_MODEL");
    args.insert(args.begin(), tool ? tool : "make_model");
    args.push_back(out);
    std::vector<char *> argv;
    for (auto &a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_t pid;
    int status = 0;
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return false;
    return waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A model that make_model writes for ARGS. Its bytes depend on the arguments alone, and
// making the larger types takes most of this test's time, the longer under the sanitizers:
// so with a cache folder (scripts/test.sh shares one between its builds) each is made once
// and kept, under a temporary name until it is whole, since the test processes run side by
// side; without one it is made in the temporary folder and removed after use.
class made_model {
  public:
    explicit made_model(const std::vector<std::string> &args) {
        std::string name = "quillon";
        for (const std::string &a : args) name += "-" + (a.rfind("--", 0) == 0 ? a.substr(2) : a);
        name += ".bin";
        const char *cache = getenv("QUILLON_MODEL_CACHE");
        if (!cache || !*cache) {
            path = ::testing::TempDir() + std::to_string(getpid()) + "-" + name;
            ok = make_model(args, path);
            return;
        }
        kept = true;
        path = std::string(cache) + "/" + name;
        if (access(path.c_str(), R_OK) == 0) {
            ok = true;
            return;
        }
        mkdir(cache, 0755);
        std::string part = path + ".part-" + std::to_string(getpid());
        ok = make_model(args, part) && rename(part.c_str(), path.c_str()) == 0;
        if (!ok) remove(part.c_str());
    }
    ~made_model() {
        if (!kept) remove(path.c_str());
    }
    made_model(const made_model &) = delete;
    made_model &operator=(const made_model &) = delete;

    std::string path;
    bool ok = false;

  private:
    bool kept = false;
};

std::vector<std::string> with_file_type(std::vector<std::string> shape, int ftype) {
    shape.insert(shape.end(), {"--ftype", std::to_string(ftype)});
    return shape;
}

void set_file_type(const std::string &path, int32_t ftype) {
    FILE *f = fopen(path.c_str(), "r+b");
    ASSERT_TRUE(f);
    fseek(f, 44, SEEK_SET);  // the magic and ten parameters before it
    fwrite(&ftype, 4, 1, f);
    fclose(f);
}

bool whisper_cpp_loads(const std::string &path) {
    pid_t pid = fork();
    if (pid == 0) {
        setenv("GGML_NO_BACKTRACE", "1", 1);  // else ggml starts a debugger to print one
        whisper_log_set([](ggml_log_level, const char *, void *) {}, nullptr);
        whisper_context_params params = whisper_context_default_params();
        params.use_gpu = false;
        params.flash_attn = true;  // as quillon_load asks
        _exit(whisper_init_from_file_with_params(path.c_str(), params) ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

void expect_as_whisper_cpp_file(const std::string &path, bool whisper_loads) {
    EXPECT_EQ(whisper_cpp_loads(path), whisper_loads) << "whisper.cpp itself, against the table";
    if (whisper_loads) {
        ASSERT_EQ(quillon_load(path.c_str()), 0) << quillon_last_error();
        std::string doc = transcribe(tone(3), "en");
        EXPECT_TRUE(is_result_document(doc)) << doc;
        quillon_unload();
    } else {
        EXPECT_EQ(quillon_load(path.c_str()), -1);
        EXPECT_EQ(quillon_last_error(), "failed to load whisper model: " + path);
    }
}

struct removed_after_use {
    std::string path;
    ~removed_after_use() { remove(path.c_str()); }
};

void expect_as_whisper_cpp(const std::vector<std::string> &shape, int ftype, bool whisper_loads,
                           const std::string &path) {
    removed_after_use copy = {path};
    if (whisper_loads) {
        made_model model(with_file_type(shape, ftype));
        ASSERT_TRUE(model.ok);
        expect_as_whisper_cpp_file(model.path, whisper_loads);
    } else {
        // ggml quantises whole blocks only, and no record of rows with a partial block can
        // have the size whisper.cpp expects: a copy of the f16 file that names the type
        // stands in
        made_model f16(with_file_type(shape, 1));
        ASSERT_TRUE(f16.ok);
        ASSERT_TRUE(std::filesystem::copy_file(f16.path, path, std::filesystem::copy_options::overwrite_existing));
        set_file_type(path, ftype);
        expect_as_whisper_cpp_file(path, whisper_loads);
    }
}

class WeightTypes : public ::testing::TestWithParam<weight_type> {};

TEST_P(WeightTypes, LoadedWhereWhisperCppLoadsThem) {
    const weight_type &t = GetParam();
    std::string path = ::testing::TempDir() + "quillon-" + t.name + "-" + std::to_string(getpid());
    expect_as_whisper_cpp(k_tiny, t.ftype, t.tiny, path + "-tiny.bin");
    expect_as_whisper_cpp(k_base, t.ftype, t.base, path + "-base.bin");
}

INSTANTIATE_TEST_SUITE_P(AllAccepted, WeightTypes, ::testing::ValuesIn(k_types),
                         [](const ::testing::TestParamInfo<weight_type> &i) { return std::string(i.param.name); });

// 128 mel bands, 51,866 tokens, 1280 wide: large-v3's shape with 2+2 of its 32+32 layers,
// in the type that stores least per value (q1_0, 0.14 bytes).
TEST(WeightTypesLarge, LargeV3Shaped) {
    std::string path = ::testing::TempDir() + "quillon-large-v3-" + std::to_string(getpid()) + ".bin";
    expect_as_whisper_cpp(k_large_v3, 27, true, path);
}

} // namespace
