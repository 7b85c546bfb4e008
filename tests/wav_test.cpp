// The WAV reader on crafted files, in memory and through the file read. No model.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "quillon_internal.h"
#include "wav_builder.h"

namespace {

using namespace wav;

struct decoded {
    int rc;
    std::string msg;
    std::vector<float> samples;
};

decoded decode(const std::string &bytes) {
    float *samples = nullptr;
    int count = -1;
    char msg[WAV_MSG_SIZE] = "";
    decoded out;
    out.rc = decode_wav_bytes(reinterpret_cast<const unsigned char *>(bytes.data()), bytes.size(),
                              &samples, &count, msg);
    if (out.rc == 0) out.samples.assign(samples, samples + count);
    else out.msg = msg;
    free(samples);
    return out;
}

struct wav_case {
    const char *name;
    std::string bytes;
    std::string error;    // empty: accepted
    size_t samples = 0;   // when accepted
};

const std::string mono16 = fmt(1, 1, 16000, 16);
const std::string monof = fmt(3, 1, 16000, 32);

TEST(WavReader, CraftedFiles) {
    const std::vector<wav_case> cases = {
        {"plain PCM16", riff({mono16, data_chunk(pcm16({1, 2, 3}))}), "", 3},
        {"plain float", riff({monof, data_chunk(floats({0.5f, -0.25f}))}), "", 2},
        {"44-byte header with empty data", riff({mono16, data_chunk("")}), "empty wav data"},
        {"under 44 bytes", riff({mono16, data_chunk("")}).substr(0, 43), "not a RIFF/WAVE file"},
        {"RIFX", "RIFX" + riff({mono16, data_chunk(pcm16({1}))}).substr(4), "not a RIFF/WAVE file"},
        {"RF64", "RF64" + riff({mono16, data_chunk(pcm16({1}))}).substr(4), "not a RIFF/WAVE file"},
        {"not WAVE", riff({mono16, data_chunk(pcm16({1}))}).replace(8, 4, "AVI "), "not a RIFF/WAVE file"},
        {"data size 0xFFFFFFFF", riff({mono16, chunk_sized("data", 0xFFFFFFFFu, pcm16({1, 2}))}),
         "truncated wav data chunk"},
        {"data one byte short", riff({mono16, chunk_sized("data", 7, pcm16({1, 2, 3}))}),
         "truncated wav data chunk"},
        {"other chunk of size 0xFFFFFFFF ends the walk",
         riff({mono16, chunk_sized("LIST", 0xFFFFFFFFu, "abcd"), data_chunk(pcm16({1}))}), "no data chunk in wav"},
        {"no data chunk", riff({mono16, chunk("LIST", "abcdefgh")}), "no data chunk in wav"},
        {"file ends inside fmt after its header", riff({chunk("JUNK", "123456789012"), chunk_sized("fmt ", 16, std::string("\x01\x00\x01\x00", 4))}),
         "no data chunk in wav"},
        {"data before fmt", riff({data_chunk(pcm16({1, 2})), mono16}),
         "expected mono wav, got 0 channels (convert with ffmpeg first)"},
        {"stereo", riff({fmt(1, 2, 16000, 16), data_chunk(pcm16({1, 2}))}),
         "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {"44.1 kHz", riff({fmt(1, 1, 44100, 16), data_chunk(pcm16({1, 2}))}),
         "expected 16000 Hz wav, got 44100 Hz (resample with ffmpeg first)"},
        {"stereo 44.1 kHz: the channel message wins", riff({fmt(1, 2, 44100, 16), data_chunk(pcm16({1, 2}))}),
         "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {"extensible code 65534", riff({fmt(65534, 1, 16000, 16, 24), data_chunk(pcm16({1, 2}))}),
         "unsupported wav format (fmt=65534 bits=16); need PCM16 mono 16 kHz"},
        {"24-bit PCM", riff({fmt(1, 1, 16000, 24), data_chunk(std::string(6, '\1'))}),
         "unsupported wav format (fmt=1 bits=24); need PCM16 mono 16 kHz"},
        {"32-bit PCM", riff({fmt(1, 1, 16000, 32), data_chunk(std::string(8, '\1'))}),
         "unsupported wav format (fmt=1 bits=32); need PCM16 mono 16 kHz"},
        {"16-bit float code", riff({fmt(3, 1, 16000, 16), data_chunk(pcm16({1}))}),
         "unsupported wav format (fmt=3 bits=16); need PCM16 mono 16 kHz"},
        {"upper-case FMT and DATA skipped",
         riff({chunk("FMT ", fmt_payload(1, 2, 8000, 16)), mono16, chunk("DATA", pcm16({9, 9, 9, 9})), data_chunk(pcm16({1}))}),
         "", 1},
        {"only upper-case FMT: no format seen", riff({chunk("FMT ", fmt_payload(1, 1, 16000, 16)), data_chunk(pcm16({1}))}),
         "expected mono wav, got 0 channels (convert with ffmpeg first)"},
        {"LIST between fmt and data", riff({mono16, chunk("LIST", "INFOISFT"), data_chunk(pcm16({1, 2}))}), "", 2},
        {"odd chunk followed by its pad byte", riff({mono16, chunk("LIST", "abc"), data_chunk(pcm16({1, 2}))}), "", 2},
        {"odd data chunk at the end of the file, no pad byte",
         riff({mono16, chunk("data", pcm16({1, 2}) + "x", false)}), "", 2},
        {"a later fmt replaces an earlier one", riff({fmt(1, 2, 8000, 8), mono16, data_chunk(pcm16({1}))}), "", 1},
        {"a later fmt replaces a good one", riff({mono16, fmt(1, 2, 16000, 16), data_chunk(pcm16({1}))}),
         "expected mono wav, got 2 channels (convert with ffmpeg first)"},
        {"fmt under 16 bytes skipped", riff({mono16, chunk("fmt ", fmt_payload(1, 2, 8000, 8).substr(0, 14)), data_chunk(pcm16({1}))}),
         "", 1},
        {"fmt with extension bytes", riff({fmt(1, 1, 16000, 16, 2), data_chunk(pcm16({1}))}), "", 1},
        {"odd PCM byte ignored", riff({mono16, data_chunk(pcm16({1, 2}) + "z")}), "", 2},
        {"one PCM byte is no sample", riff({mono16, data_chunk("z")}), "empty wav data"},
        {"1 trailing float byte ignored", riff({monof, data_chunk(floats({1}) + "a")}), "", 1},
        {"2 trailing float bytes ignored", riff({monof, data_chunk(floats({1}) + "ab")}), "", 1},
        {"3 trailing float bytes ignored", riff({monof, data_chunk(floats({1}) + "abc")}), "", 1},
        {"3 float bytes are no sample", riff({monof, data_chunk("abc")}), "empty wav data"},
        {"chunks after data never looked at", riff({mono16, data_chunk(pcm16({1})), chunk_sized("LIST", 0xFFFFFFF0u, "")}), "", 1},
    };
    for (const auto &c : cases) {
        decoded d = decode(c.bytes);
        if (c.error.empty()) {
            EXPECT_EQ(d.rc, 0) << c.name << ": " << d.msg;
            EXPECT_EQ(d.samples.size(), c.samples) << c.name;
        } else {
            EXPECT_EQ(d.rc, -1) << c.name;
            EXPECT_EQ(d.msg, c.error) << c.name;
        }
    }
}

TEST(WavReader, Pcm16ScaledBy2ToTheMinus15) {
    decoded d = decode(riff({mono16, data_chunk(pcm16({-32768, -1, 0, 1, 16384, 32767}))}));
    ASSERT_EQ(d.rc, 0);
    const std::vector<float> expected = {-1.0f, -1.0f / 32768, 0.0f, 1.0f / 32768, 0.5f, 32767.0f / 32768};
    EXPECT_EQ(d.samples, expected);
}

TEST(WavReader, FloatsCopiedBitForBit) {
    const uint32_t bits[] = {0x3F800000u, 0xBF800000u, 0x7FC00001u, 0xFFC12345u, 0x7F800000u,
                             0xFF800000u, 0x00000001u, 0x40490FDBu};
    std::string payload(reinterpret_cast<const char *>(bits), sizeof bits);
    decoded d = decode(riff({monof, data_chunk(payload)}));
    ASSERT_EQ(d.rc, 0) << d.msg;
    ASSERT_EQ(d.samples.size(), 8u);
    EXPECT_EQ(memcmp(d.samples.data(), bits, sizeof bits), 0);
}

std::string load_message(const std::string &path) {
    float *samples = nullptr;
    int count = 0;
    char msg[WAV_MSG_SIZE] = "";
    int rc = load_wav_samples(path.c_str(), &samples, &count, msg);
    free(samples);
    return rc == 0 ? "<ok>" : msg;
}

TEST(WavFile, OpenStatAndRead) {
    std::string dir = ::testing::TempDir();
    std::string empty = dir + "quillon-empty.wav", good = dir + "quillon-good.wav";
    write_file(empty, "");
    write_file(good, riff({mono16, data_chunk(pcm16({1, 2, 3}))}));
    EXPECT_EQ(load_message(dir + "quillon-missing.wav"), "cannot open file: " + dir + "quillon-missing.wav");
    EXPECT_EQ(load_message(empty), "cannot stat file: " + empty);
    EXPECT_EQ(load_message(good), "<ok>");
    // A file far larger than memory that is no WAV is refused from its first bytes, as
    // any other non-WAV, not with "out of memory reading wav" after trying to read it.
    std::string huge = dir + "quillon-huge.mp4";
    write_file(huge, "\0\0\0\x20" "ftypisom");
    ASSERT_EQ(truncate(huge.c_str(), off_t(1) << 40), 0) << "a sparse 1 TiB file";
    EXPECT_EQ(load_message(huge), "not a RIFF/WAVE file");
    remove(huge.c_str());
    std::string long_path = "/nonexistent/" + std::string(1000, 'p') + ".wav";
    std::string msg = load_message(long_path);
    EXPECT_EQ(msg, ("cannot open file: " + long_path).substr(0, 511));
    remove(empty.c_str());
    remove(good.c_str());
}

// Recordings of some minutes take the large-buffer path (2 MiB pages): every sample of
// a 12 MiB PCM16 file and a 12 MiB float file must still arrive, the last one included.
TEST(WavFile, LongRecordingsDecodeWhole) {
    std::string dir = ::testing::TempDir();
    const size_t n = 6u << 20;
    std::vector<int16_t> pcm(n);
    for (size_t i = 0; i < n; i++) pcm[i] = int16_t(i * 7919u);
    std::vector<float> floats(n / 2);
    for (size_t i = 0; i < floats.size(); i++) floats[i] = float(pcm[i]) / 32768.0f;
    struct {
        std::string path, bytes;
        size_t count;
    } files[] = {
        {dir + "quillon-long16.wav", riff({mono16, data_chunk(pcm16(pcm))}), n},
        {dir + "quillon-longf.wav",
         riff({monof, data_chunk(std::string(reinterpret_cast<const char *>(floats.data()), floats.size() * 4))}),
         floats.size()},
    };
    for (auto &f : files) {
        write_file(f.path, f.bytes);
        float *samples = nullptr;
        int count = 0;
        char msg[WAV_MSG_SIZE] = "";
        ASSERT_EQ(load_wav_samples(f.path.c_str(), &samples, &count, msg), 0) << msg;
        ASSERT_EQ(size_t(count), f.count) << f.path;
        for (size_t i = 0; i < f.count; i += f.count / 64 + 1)
            ASSERT_EQ(samples[i], float(pcm[i]) / 32768.0f) << f.path << " sample " << i;
        EXPECT_EQ(samples[f.count - 1], float(pcm[f.count - 1]) / 32768.0f) << f.path;
        free(samples);
        remove(f.path.c_str());
    }
}

} // namespace
