// The exported functions on the real speech library, with the deterministic models that
// the build generates (their transcripts mean nothing; their shape and behaviour do).
// Every test runs in a process of its own.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <dirent.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "quillon.h"
#include "model_support.h"
#include "wav_builder.h"

namespace {

// Two speech threads unless the run says otherwise: ctest runs many of these tests at
// once, and OpenMP threads spinning on an oversubscribed machine make every test crawl.
const bool g_threads_set = setenv("QUILLON_THREADS", "2", 0) == 0;

class Model : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0) << quillon_last_error(); }
    void TearDown() override { quillon_unload(); }
};

TEST_F(Model, LoadSetsNoErrorAndTranscribes) {
    EXPECT_STREQ(quillon_last_error(), "no error");
    std::string doc = transcribe(tone(3), "en");
    EXPECT_TRUE(is_result_document(doc)) << doc;
    EXPECT_EQ(member(doc, "language"), "english");
    EXPECT_STREQ(quillon_last_error(), "no error") << "a success leaves the last error alone";
}

TEST_F(Model, SameInputSameDocument) {
    auto pcm = tone(3);
    std::string first = transcribe(pcm, "auto");
    EXPECT_TRUE(is_result_document(first)) << first;
    EXPECT_EQ(transcribe(pcm, "auto"), first);
}

TEST_F(Model, RefusedLoadKeepsTheModel) {
    for (const char *path : {static_cast<const char *>(nullptr), ""}) {
        EXPECT_EQ(quillon_load(path), -1);
        EXPECT_STREQ(quillon_last_error(), "model_path is NULL or empty");
        EXPECT_TRUE(is_result_document(transcribe(tone(1), "en")));
    }
}

TEST_F(Model, FailedLoadFreesTheOldModel) {
    EXPECT_EQ(quillon_load("/nonexistent/model.bin"), -1);
    EXPECT_STREQ(quillon_last_error(), "failed to load whisper model: /nonexistent/model.bin");
    EXPECT_EQ(transcribe(tone(1), "en"), error_doc(k_no_model));
}

TEST_F(Model, UnloadLeavesNoModel) {
    quillon_unload();
    EXPECT_STREQ(quillon_last_error(), "no error");
    EXPECT_EQ(transcribe(tone(1), "en"), error_doc(k_no_model));
}

TEST_F(Model, ReloadReplacesTheModel) {
    EXPECT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0);
    EXPECT_TRUE(is_result_document(transcribe(tone(1), "en")));
}

long resident_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

TEST_F(Model, RepeatedLoadsHoldOneModel) {
    std::ifstream f(model("test-tiny.bin"), std::ios::binary | std::ios::ate);
    long model_kb = long(f.tellg()) / 1024;
    // the allocator settles over the first few loads; after that, a model that was not
    // freed would add its whole size every time, 20 sizes in all. The 20 loads grow by
    // some 20 kB as a rule, but once, in a full parallel run, by 9.4 MB, a little more
    // than one model: the allocator's layout, not a model per load. So a quarter of the
    // models may stay, never all of them.
    for (int i = 0; i < 5; i++) ASSERT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0);
    long before = resident_kb();
    for (int i = 0; i < 20; i++) ASSERT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0);
    EXPECT_LT(resident_kb() - before, 5 * model_kb) << "20 loads of a " << model_kb << " kB model";
}

TEST_F(Model, LanguageSpellings) {
    struct language_case {
        const char *language;
        std::string reported;  // empty: detected, so any full name of the speech library's
    };
    const std::vector<language_case> cases = {
        {nullptr, ""}, {"", ""}, {"auto", ""}, {"AUTO", ""},
        {"en", "english"}, {"zh", "chinese"}, {"de", "german"}, {"english", "english"},
    };
    auto pcm = tone(1);
    for (const auto &c : cases) {
        std::string doc = transcribe(pcm, c.language);
        ASSERT_TRUE(is_result_document(doc)) << (c.language ? c.language : "(null)") << ": " << doc;
        std::string lang = member(doc, "language");
        if (c.reported.empty()) {
            EXPECT_NE(lang, "auto");
            EXPECT_FALSE(lang.empty());
        } else {
            EXPECT_EQ(lang, c.reported) << c.language;
        }
    }
}

TEST(EnglishOnlyModel, ReportsEnglishWhateverItWasAsked) {
    // such a model detects nothing, and the id the speech library keeps means nothing
    ASSERT_EQ(quillon_load(model("english-only.bin").c_str()), 0) << quillon_last_error();
    auto pcm = tone(1);
    for (const char *language : {"auto", "en", "de"}) {
        std::string doc = transcribe(pcm, language);
        EXPECT_EQ(member(doc, "language"), "english") << language << ": " << doc;
    }
    quillon_unload();
}

TEST_F(Model, UnknownLanguagesRefused) {
    auto pcm = tone(1);
    for (const char *language : {"Auto", "EN", "xx", "English"}) {
        std::string msg = std::string("unknown language code: ") + language +
                          " (use \"auto\" or e.g. \"en\",\"zh\")";
        std::string expected = "{\"error\":\"unknown language code: " + std::string(language) +
                               " (use \\\"auto\\\" or e.g. \\\"en\\\",\\\"zh\\\")\"}";
        EXPECT_EQ(transcribe(pcm, language), expected);
        EXPECT_EQ(quillon_last_error(), msg);
    }
    // a long text is refused too (whisper.cpp's logger would crash quoting it) and cut
    std::string long_code(3000, 'q');
    std::string doc = transcribe(pcm, long_code.c_str());
    EXPECT_EQ(std::string(quillon_last_error()).size(), 1023u);
    EXPECT_EQ(member(doc, "error"), quillon_last_error());
    // a text that is not UTF-8 cannot be quoted in a document: null, message kept
    EXPECT_EQ(quillon_transcribe_pcm(pcm.data(), int(pcm.size()), "\xFF", 0), nullptr);
    EXPECT_STREQ(quillon_last_error(), "unknown language code: \xFF (use \"auto\" or e.g. \"en\",\"zh\")");
    // the model is still there
    EXPECT_TRUE(is_result_document(transcribe(pcm, "en")));
}

TEST_F(Model, TranslateKeepsTheSpokenLanguage) {
    auto pcm = tone(3);
    std::string plain = transcribe(pcm, "de", 0);
    std::string translated = transcribe(pcm, "de", 1);
    ASSERT_TRUE(is_result_document(translated)) << translated;
    EXPECT_EQ(member(translated, "language"), "german");
    EXPECT_NE(member(translated, "text_full"), member(plain, "text_full")) << "the flag reached the speech library";
    EXPECT_EQ(transcribe(pcm, "de", 2), translated) << "any non-zero flag translates";
    EXPECT_EQ(transcribe(pcm, "de", -1), translated);
    EXPECT_EQ(transcribe(pcm, "de", 0), plain);
}

TEST_F(Model, ShortAudioReportsTheNamedLanguage) {
    // under 100 ms the speech library returns before it records the language, so its id
    // still names the previous call's
    EXPECT_EQ(member(transcribe(tone(1), "zh"), "language"), "chinese");
    std::string doc = transcribe(tone(0.05), "de");
    EXPECT_EQ(doc, R"({"language":"german","text_full":"","segments":[]})");
    EXPECT_EQ(transcribe(std::vector<float>{0.5f}, "en"), R"({"language":"english","text_full":"","segments":[]})");
}

TEST(BadModels, TensorRecordThatCannotBeReadFailsTheLoad) {
    std::string path = model("bad-tensor.bin");
    EXPECT_EQ(quillon_load(path.c_str()), -1);
    EXPECT_EQ(quillon_last_error(), "failed to load whisper model: " + path);
}

TEST(BadModels, ExceptionInsideTheSpeechLibraryBecomesAnErrorDocument) {
    ASSERT_EQ(quillon_load(model("no-space.bin").c_str()), 0) << quillon_last_error();
    auto pcm = tone(3);
    std::string doc = transcribe(pcm, "en");
    std::string msg = member(doc, "error");
    EXPECT_EQ(msg.rfind("whisper_full threw an exception: ", 0), 0u) << doc;
    EXPECT_EQ(msg, quillon_last_error());
    // the lock was released and the state is usable: the next calls work
    EXPECT_EQ(member(transcribe(pcm, "en"), "error"), msg);
    ASSERT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0);
    EXPECT_TRUE(is_result_document(transcribe(pcm, "en")));
    quillon_unload();
}

TEST(BadModels, SplitCharactersAreRepairedNotLost) {
    ASSERT_EQ(quillon_load(model("bad-utf8.bin").c_str()), 0) << quillon_last_error();
    std::string doc = transcribe(tone(3), "zh");
    ASSERT_TRUE(is_result_document(doc)) << doc;  // parsing checks it is valid UTF-8
    EXPECT_NE(doc.find("\xEF\xBF\xBD"), std::string::npos) << "the model emits invalid sequences";
    EXPECT_STREQ(quillon_last_error(), "no error");
    quillon_unload();
}

TEST_F(Model, WavFilesTranscribeLikeTheirSamples) {
    // PCM16 values and the floats they scale to, so all three entries see the same audio
    std::vector<int16_t> ints;
    std::vector<float> pcm;
    for (float v : tone(3)) {
        ints.push_back(int16_t(v * 32767));
        pcm.push_back(float(ints.back()) / 32768);
    }
    std::string dir = ::testing::TempDir();
    std::string p16 = dir + "quillon-e2e-16.wav", pf = dir + "quillon-e2e-f.wav";
    wav::write_file(p16, wav::riff({wav::fmt(1, 1, 16000, 16), wav::chunk("LIST", "INFO"), wav::data_chunk(wav::pcm16(ints))}));
    wav::write_file(pf, wav::riff({wav::fmt(3, 1, 16000, 32), wav::data_chunk(wav::floats(pcm))}));
    std::string expected = transcribe(pcm, "auto");
    ASSERT_TRUE(is_result_document(expected)) << expected;
    EXPECT_EQ(take(quillon_transcribe_file(p16.c_str(), "auto", 0)), expected);
    EXPECT_EQ(take(quillon_transcribe_file(pf.c_str(), "auto", 0)), expected);
    EXPECT_EQ(take(quillon_transcribe_file(p16.c_str(), "de", 1)), transcribe(pcm, "de", 1));
    remove(p16.c_str());
    remove(pf.c_str());
}

TEST_F(Model, WavFileFailuresAreErrorDocuments) {
    std::string dir = ::testing::TempDir();
    std::string empty = dir + "quillon-empty.wav", stereo = dir + "quillon-stereo.wav";
    wav::write_file(empty, "");
    wav::write_file(stereo, wav::riff({wav::fmt(1, 2, 16000, 16), wav::data_chunk(wav::pcm16({1, 2}))}));
    std::string long_path = "/nonexistent/" + std::string(1000, 'p') + ".wav";
    struct file_case {
        std::string path, message;
    };
    const std::vector<file_case> cases = {
        {dir + "quillon-missing.wav", "cannot open file: " + dir + "quillon-missing.wav"},
        {empty, "cannot stat file: " + empty},
        {stereo, "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {long_path, ("cannot open file: " + long_path).substr(0, 511)},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(take(quillon_transcribe_file(c.path.c_str(), "en", 0)), error_doc(c.message));
        EXPECT_EQ(quillon_last_error(), c.message);
    }
    // a path that is not UTF-8 cannot be quoted in a document: null, message kept
    EXPECT_EQ(quillon_transcribe_file("/nonexistent/\xFF.wav", "en", 0), nullptr);
    EXPECT_STREQ(quillon_last_error(), "cannot open file: /nonexistent/\xFF.wav");
    // none of it touched the model
    EXPECT_TRUE(is_result_document(transcribe(tone(1), "en")));
    remove(empty.c_str());
    remove(stereo.c_str());
}

// Both entries hold samples to one rule: one that is not finite fails the call and is
// named, one beyond full scale is clipped to it (a copy; the caller's samples stay).
TEST_F(Model, SamplesNotFiniteRefusedBeyondFullScaleClipped) {
    const float nan = std::nanf(""), inf = HUGE_VALF;
    struct sample_case {
        size_t index;
        float value;
        std::string error;  // empty: transcribed as if the sample were `clipped`
        float clipped;
    };
    const std::vector<sample_case> cases = {
        {0, nan, "sample 0 (at 0.000 s) is not a finite number (nan)"},
        {8000, inf, "sample 8000 (at 0.500 s) is not a finite number (+inf)"},
        {15999, -inf, "sample 15999 (at 0.999 s) is not a finite number (-inf)"},
        {96, 1e8f, "", 1.0f},
        {8000, -1e30f, "", -1.0f},
        {15999, std::nextafter(1.0f, 2.0f), "", 1.0f},
    };
    std::string path = ::testing::TempDir() + "quillon-samples-f.wav";
    for (const auto &c : cases) {
        SCOPED_TRACE("sample " + std::to_string(c.index) + " = " + std::to_string(c.value));
        auto pcm = tone(1);
        pcm[c.index] = c.value;
        wav::write_file(path, wav::riff({wav::fmt(3, 1, 16000, 32), wav::data_chunk(wav::floats(pcm))}));
        std::string expected = error_doc(c.error);
        if (c.error.empty()) {
            auto clipped = pcm;
            clipped[c.index] = c.clipped;
            expected = transcribe(clipped, "en");
            ASSERT_TRUE(is_result_document(expected)) << expected;
        }
        EXPECT_EQ(transcribe(pcm, "en"), expected);
        EXPECT_EQ(take(quillon_transcribe_file(path.c_str(), "en", 0)), expected);
        EXPECT_EQ(std::memcmp(&pcm[c.index], &c.value, sizeof(float)), 0) << "the caller's sample changed";
        if (!c.error.empty()) EXPECT_EQ(quillon_last_error(), c.error);
    }
    remove(path.c_str());
}

TEST_F(Model, HostileSamplesStillGiveADocument) {
    const float nan = std::nanf(""), inf = HUGE_VALF;
    auto filled = [](size_t n, float v) { return std::vector<float>(n, v); };
    std::vector<float> square(16000 * 3);
    for (size_t i = 0; i < square.size(); i++) square[i] = (i / 40) % 2 ? 1.0f : -1.0f;
    std::vector<float> sine(16000 * 60 * 30);
    for (size_t i = 0; i < sine.size(); i++) sine[i] = 0.3f * std::sin(0.1f * float(i % 62832));
    std::vector<float> spikes = tone(2);
    spikes[100] = nan;
    spikes[2000] = inf;
    spikes[3000] = -inf;
    struct samples_case {
        const char *name;
        std::vector<float> pcm;
    };
    const std::vector<samples_case> cases = {
        {"all NaN", filled(16000, nan)},
        {"all +infinity", filled(16000, inf)},
        {"NaN and infinities among speech", spikes},
        {"silence", filled(16000 * 2, 0.0f)},
        {"full-scale square wave", square},
        {"far out of range", filled(16000, 1e30f)},
        {"one sample", filled(1, 0.25f)},
        {"thirty minutes", sine},
    };
    for (const auto &c : cases) {
        std::string doc = transcribe(c.pcm, "en");
        EXPECT_TRUE(is_result_document(doc) || member(doc, "error") != "<absent>") << c.name << ": " << doc;
    }
    EXPECT_TRUE(is_result_document(transcribe(tone(1), "en"))) << "the model still works";
}

int task_count() {
    int n = 0;
    DIR *d = opendir("/proc/self/task");
    while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
    return n;
}

// Run with QUILLON_THREADS=3 in the environment (see tests/CMakeLists.txt).
TEST(Threads, SpeechLibraryPoolGrowsToTheChosenCount) {
    if (!getenv("QUILLON_THREADS")) GTEST_SKIP() << "needs QUILLON_THREADS set by ctest";
    ASSERT_EQ(quillon_load(model("test-tiny.bin").c_str()), 0);
    auto pcm = tone(2);
    EXPECT_TRUE(is_result_document(transcribe(pcm, "en")));
    EXPECT_EQ(task_count(), 3);
    setenv("QUILLON_THREADS", "5", 1);  // read afresh on every call
    EXPECT_TRUE(is_result_document(transcribe(pcm, "en")));
    EXPECT_EQ(task_count(), 5);
    quillon_unload();
}

} // namespace
