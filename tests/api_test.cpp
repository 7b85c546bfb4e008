// The exported functions on the states that need no working model: arguments, the
// missing model, failed loads and the last error. Each test runs in its own process.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "quillon.h"

namespace {

const std::string k_no_model = "no model loaded \xE2\x80\x94 call quillon_load first";

std::string take(char *json) {
    std::string out = json ? json : "<null>";
    quillon_free_string(json);
    return out;
}

std::string error_doc(const std::string &msg) {
    return "{\"error\":\"" + msg + "\"}";
}

TEST(State, StartsWithNoErrorAndFixedVersion) {
    EXPECT_STREQ(quillon_last_error(), "no error");
    EXPECT_STREQ(quillon_version(), QUILLON_PROJECT_VERSION);
    quillon_free_string(nullptr);
    const char *p = quillon_last_error();
    EXPECT_EQ(quillon_load(""), -1);
    EXPECT_EQ(quillon_last_error(), p) << "the last error is one buffer, returned by pointer";
    EXPECT_STREQ(quillon_version(), QUILLON_PROJECT_VERSION);
}

TEST(Load, RefusesNullAndEmptyPaths) {
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(quillon_load(path), -1);
        EXPECT_STREQ(quillon_last_error(), "model_path is NULL or empty");
    }
}

TEST(Load, MissingFileNamesThePath) {
    EXPECT_EQ(quillon_load("/nonexistent/model.bin"), -1);
    EXPECT_STREQ(quillon_last_error(), "failed to load whisper model: /nonexistent/model.bin");
}

TEST(Load, LongPathMessageCutAt1023Bytes) {
    std::string path = "/nonexistent/" + std::string(3000, 'a');
    EXPECT_EQ(quillon_load(path.c_str()), -1);
    std::string msg = quillon_last_error();
    EXPECT_EQ(msg.size(), 1023u);
    EXPECT_EQ(msg, ("failed to load whisper model: " + path).substr(0, 1023));
}

TEST(Unload, WithoutModelOnlyClearsTheError) {
    EXPECT_EQ(quillon_load("/nonexistent/model.bin"), -1);
    quillon_unload();
    EXPECT_STREQ(quillon_last_error(), "no error");
    quillon_unload();
    EXPECT_STREQ(quillon_last_error(), "no error");
}

// One second of quiet audio with sample i set to v.
std::vector<float> second_with(size_t i, float v) {
    std::vector<float> pcm(16000, 0.01f);
    pcm[i] = v;
    return pcm;
}

TEST(TranscribePcm, ChecksArgumentsBeforeTheModel) {
    float pcm[4] = {0};
    const float nan = std::nanf(""), inf = HUGE_VALF;
    const auto nan_first = second_with(0, nan), inf_middle = second_with(8000, inf),
               minus_inf_last = second_with(15999, -inf), spike = second_with(96, 1e8f);
    auto nan_after_spike = spike;
    nan_after_spike[12345] = -nan;
    struct pcm_case {
        const float *pcm;
        int n;
        std::string expected;
    };
    const std::vector<pcm_case> cases = {
        {nullptr, 16000, "pcm is NULL or n_samples <= 0"},
        {pcm, 0, "pcm is NULL or n_samples <= 0"},
        {pcm, -5, "pcm is NULL or n_samples <= 0"},
        {pcm, 4, k_no_model},
        {nan_first.data(), 16000, "sample 0 (at 0.000 s) is not a finite number (nan)"},
        {inf_middle.data(), 16000, "sample 8000 (at 0.500 s) is not a finite number (+inf)"},
        {minus_inf_last.data(), 16000, "sample 15999 (at 0.999 s) is not a finite number (-inf)"},
        {nan_after_spike.data(), 16000, "sample 12345 (at 0.771 s) is not a finite number (nan)"},
        // only n_samples are read; a finite sample beyond full scale is clipped, not refused
        {minus_inf_last.data(), 15999, k_no_model},
        {spike.data(), 16000, k_no_model},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(quillon_transcribe_pcm(c.pcm, c.n, "auto", 0)), error_doc(c.expected)) << c.expected;
        EXPECT_EQ(quillon_last_error(), c.expected);
    }
}

TEST(TranscribeFile, ChecksPathThenModel) {
    struct file_case {
        const char *path;
        std::string expected;
    };
    const std::vector<file_case> cases = {
        {nullptr, "wav_path is NULL or empty"},
        {"", "wav_path is NULL or empty"},
        {"/nonexistent/audio.wav", k_no_model},  // the model is checked before the file is opened
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(quillon_transcribe_file(c.path, "en", 0)), error_doc(c.expected));
        EXPECT_EQ(quillon_last_error(), c.expected);
    }
}

} // namespace
