// End to end on the shipped model: the committed digit recordings in samples/ through
// quillon_transcribe_file, against samples/digits-expected.tsv (text, language, and
// translation with the spoken language kept). Every recording has 0.15 s of quiet before
// the speech (de-skip.wav 0.2 s) and 0.4 s after it. The *-long.wav recordings run past
// the model's 10 s window, so whisper.cpp walks them in several windows, which must
// neither drop nor repeat a group. In de-skip.wav, noisy and in a voice training never
// used, one window's text ends on a lone timestamp, after which whisper.cpp would move on
// 30 s and lose the last groups but for the library's guard. The *-run.wav recordings are digits in one breath, which must not come
// back as a loop (longer than 1.2 times what was said); zh-run.wav is cut by the window
// in mid-run. A row's optional sixth column allows that many words (Chinese: characters)
// wrong, for the recordings the model does not yet hear exactly.
#include <gtest/gtest.h>
#include <yyjson.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "quillon.h"
#include "wav_builder.h"

namespace {

struct expected_row {
    std::string file, language, spoken, text;
    int translate;
    size_t edits_allowed;
};

// Words split at spaces, or, for text without spaces (Chinese), UTF-8 characters.
std::vector<std::string> units_of(const std::string &text) {
    std::vector<std::string> out;
    if (text.find(' ') != std::string::npos) {
        std::stringstream ss(text);
        for (std::string w; ss >> w;) out.push_back(w);
        return out;
    }
    for (size_t i = 0; i < text.size();) {
        size_t n = 1;
        while (i + n < text.size() && (static_cast<unsigned char>(text[i + n]) & 0xC0) == 0x80) n++;
        out.push_back(text.substr(i, n));
        i += n;
    }
    return out;
}

size_t edit_distance(const std::vector<std::string> &a, const std::vector<std::string> &b) {
    std::vector<size_t> d(b.size() + 1);
    for (size_t j = 0; j <= b.size(); j++) d[j] = j;
    for (size_t i = 1; i <= a.size(); i++) {
        size_t diag = d[0];
        d[0] = i;
        for (size_t j = 1; j <= b.size(); j++) {
            size_t up = d[j];
            d[j] = std::min({d[j] + 1, d[j - 1] + 1, diag + (a[i - 1] != b[j - 1])});
            diag = up;
        }
    }
    return d[b.size()];
}

std::string samples_dir() {
    const char *dir = getenv("QUILLON_SAMPLES");
    return dir ? dir : "samples";
}

std::vector<expected_row> expected_rows() {
    std::vector<expected_row> rows;
    std::ifstream f(samples_dir() + "/digits-expected.tsv");
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::vector<std::string> col;
        std::stringstream ss(line);
        for (std::string c; std::getline(ss, c, '\t');) col.push_back(c);
        if (col.size() == 5 || col.size() == 6)
            rows.push_back({col[0], col[1], col[3], col[4], std::stoi(col[2]),
                            col.size() == 6 ? size_t(std::stoul(col[5])) : 0});
    }
    return rows;
}

// Seconds of audio in a mono 16-bit file with a 44-byte header.
double seconds_of(const std::string &path) {
    std::ifstream f(path, std::ios::binary | std::ios::ate);
    return double(int64_t(f.tellg()) - 44) / 2 / 16000;
}

class Digits : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        setenv("QUILLON_THREADS", "2", 0);
        const char *model = getenv("QUILLON_DIGITS_MODEL");
        ASSERT_EQ(quillon_load(model ? model : "models/ggml-quillon-digits.bin"), 0) << quillon_last_error();
    }
    static void TearDownTestSuite() { quillon_unload(); }
};

TEST_F(Digits, EveryRecordingInEveryMode) {
    auto rows = expected_rows();
    ASSERT_EQ(rows.size(), 36u) << "samples/digits-expected.tsv";
    for (const auto &row : rows) {
        SCOPED_TRACE(row.file + " language=" + row.language + " translate=" + std::to_string(row.translate));
        std::string path = samples_dir() + "/" + row.file;
        char *json = quillon_transcribe_file(path.c_str(), row.language.c_str(), row.translate);
        ASSERT_NE(json, nullptr) << quillon_last_error();
        // yyjson refuses invalid UTF-8, so a parsed document carries valid text
        yyjson_doc *doc = yyjson_read(json, strlen(json), 0);
        ASSERT_NE(doc, nullptr) << json;
        yyjson_val *root = yyjson_doc_get_root(doc);
        EXPECT_STREQ(yyjson_get_str(yyjson_obj_get(root, "language")), row.spoken.c_str()) << json;
        const char *text = yyjson_get_str(yyjson_obj_get(root, "text_full"));
        ASSERT_NE(text, nullptr) << json;
        if (row.edits_allowed == 0) {
            EXPECT_STREQ(text, row.text.c_str()) << json;
        } else {
            auto want = units_of(row.text), got = units_of(text);
            EXPECT_LE(edit_distance(want, got), row.edits_allowed) << json;
            EXPECT_LE(got.size() * 5, want.size() * 6) << "longer than 1.2 times what was said: " << json;
        }

        yyjson_val *segs = yyjson_obj_get(root, "segments");
        ASSERT_GE(yyjson_arr_size(segs), 1u) << json;
        double audio_ms10 = seconds_of(path) * 100;
        int64_t last_end = 0;
        size_t i, n;
        yyjson_val *seg;
        yyjson_arr_foreach(segs, i, n, seg) {
            int64_t t0 = yyjson_get_sint(yyjson_obj_get(seg, "t0_ms"));
            int64_t t1 = yyjson_get_sint(yyjson_obj_get(seg, "t1_ms"));
            EXPECT_LE(last_end, t0) << "segment " << i << " out of order: " << json;
            EXPECT_LE(t0, t1) << "segment " << i << ": " << json;
            EXPECT_LE(double(t1), audio_ms10 + 1) << "segment " << i << " past the audio: " << json;
            last_end = t1;
        }
        int64_t first_t0 = yyjson_get_sint(yyjson_obj_get(yyjson_arr_get_first(segs), "t0_ms"));
        int64_t last_t1 = yyjson_get_sint(yyjson_obj_get(yyjson_arr_get_last(segs), "t1_ms"));
        // times are in 10 ms units; speech runs from 0.15 s to 0.4 s before the end
        int64_t speech_end = int64_t((seconds_of(path) - 0.4) * 100 + 0.5);
        EXPECT_GE(first_t0, 0) << json;
        EXPECT_LE(first_t0, 15 + 50) << json;
        EXPECT_LT(first_t0, last_t1) << json;
        EXPECT_NEAR(double(last_t1), double(speech_end), 50.0) << json;
        yyjson_doc_free(doc);
        quillon_free_string(json);
    }
}

// The samples of a mono 16-bit recording with a 44-byte header, as the library reads them.
std::vector<float> samples_of(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<float> out;
    for (size_t i = 44; i + 1 < bytes.size(); i += 2)
        out.push_back(float(int16_t(uint16_t(uint8_t(bytes[i]) | uint8_t(bytes[i + 1]) << 8))) / 32768.0f);
    return out;
}

std::string text_full(char *json) {
    yyjson_doc *doc = json ? yyjson_read(json, strlen(json), 0) : nullptr;
    yyjson_val *root = yyjson_doc_get_root(doc);
    const char *text = yyjson_get_str(yyjson_obj_get(root, "text_full"));
    const char *error = yyjson_get_str(yyjson_obj_get(root, "error"));
    std::string out = text ? text : error ? std::string("error: ") + error : "<no document>";
    yyjson_doc_free(doc);
    quillon_free_string(json);
    return out;
}

// One sample of 1e8 at 6 ms put the whole recording under whisper.cpp's 80 dB floor and
// gave " two two two ..."; clipped, it is one loud click, and the digits are heard.
TEST_F(Digits, ASpikeBeyondFullScaleLeavesTheDigitsHeard) {
    auto pcm = samples_of(samples_dir() + "/en-90482.wav");
    ASSERT_GT(pcm.size(), 16000u);
    std::string clean = text_full(quillon_transcribe_pcm(pcm.data(), int(pcm.size()), "auto", 0));
    ASSERT_EQ(clean, " nine zero four eight two");
    pcm[96] = 1e8f;
    EXPECT_EQ(text_full(quillon_transcribe_pcm(pcm.data(), int(pcm.size()), "auto", 0)), clean);
    std::string path = ::testing::TempDir() + "quillon-spike-f.wav";
    wav::write_file(path, wav::riff({wav::fmt(3, 1, 16000, 32), wav::data_chunk(wav::floats(pcm))}));
    EXPECT_EQ(text_full(quillon_transcribe_file(path.c_str(), "auto", 0)), clean);
    remove(path.c_str());
}

} // namespace
