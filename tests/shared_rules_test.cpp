// The rules the library and the tool share (src/common/), seen from both sides: the same
// invalid text must come out as the same bytes in the library's documents and in the
// tool's JSON lines, and the tool must hand the library exactly the WAV files that the
// library's reader then decodes.
#include <gtest/gtest.h>

#include <yyjson.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "media.h"
#include "quillon_internal.h"
#include "render.h"
#include "wav_builder.h"

using namespace wav;

namespace {

const char *one_text(void *ctx, int) {
    return static_cast<const std::string *>(ctx)->c_str();
}
int64_t zero_time(void *, int) {
    return 0;
}

// The string member `key` of the JSON text, or "<unreadable>".
std::string string_member(const std::string &json, const char *key) {
    std::string out = "<unreadable>";
    yyjson_doc *d = yyjson_read(json.data(), json.size(), YYJSON_READ_NOFLAG);
    yyjson_val *v = d ? yyjson_obj_get(yyjson_doc_get_root(d), key) : nullptr;
    if (yyjson_is_str(v)) out.assign(yyjson_get_str(v), yyjson_get_len(v));
    yyjson_doc_free(d);
    return out;
}

// A segment's text as the library's result document carries it.
std::string library_text(const std::string &text) {
    segment_source src = {const_cast<std::string *>(&text), 1, one_text, zero_time, zero_time};
    char *doc = json_result_document("english", &src);
    std::string out = "<null>";
    if (doc) {
        yyjson_doc *d = yyjson_read(doc, strlen(doc), YYJSON_READ_NOFLAG);
        yyjson_val *segs = d ? yyjson_obj_get(yyjson_doc_get_root(d), "segments") : nullptr;
        yyjson_val *t = yyjson_obj_get(yyjson_arr_get_first(segs), "text");
        out = yyjson_is_str(t) ? std::string(yyjson_get_str(t), yyjson_get_len(t)) : "<unreadable>";
        yyjson_doc_free(d);
    }
    free(doc);
    return out;
}

// The tool's JSON line for a file of that name that failed with that message.
std::string tool_line(const std::string &text) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    if (!f) return "<no memory stream>";
    int rc = render_json_line(text.c_str(), nullptr, 0, text.c_str(), f);
    fclose(f);
    std::string out = rc == 0 ? std::string(buf, size) : "<refused>";
    free(buf);
    return out;
}

TEST(SharedUtf8Repair, LibraryDocumentsAndToolLinesWriteTheSameBytes) {
    const std::string fffd = "\xEF\xBF\xBD";
    const struct {
        const char *name;
        std::string in, out;
    } cases[] = {
        {"three-byte character cut by an ASCII byte", "\xE2\x82" "A", fffd + "A"},
        {"encoded surrogate", "\xED\xA0\x80", fffd + fffd + fffd},
        {"overlong four-byte lead", "\xF0\x80", fffd + fffd},
        {"lone continuation byte", "\x80", fffd},
        {"four-byte character cut short by the end", "x\xF0\x9F\x98", "x" + fffd},
        {"four-byte character cut short inside", "\xF0\x9F\x98 y", fffd + " y"},
        {"valid text", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
    };
    for (const auto &c : cases) {
        std::string line = tool_line(c.in);
        EXPECT_EQ(library_text(c.in), c.out) << c.name;
        EXPECT_EQ(string_member(line, "file"), c.out) << c.name << ": " << line;
        EXPECT_EQ(string_member(line, "error"), c.out) << c.name << ": " << line;
    }
}

struct temp_file {
    std::string path;
    explicit temp_file(const std::string &bytes) {
        char tmpl[] = "/tmp/shared_rules_test.XXXXXX";
        int fd = mkstemp(tmpl);
        if (fd >= 0) close(fd);
        path = tmpl;
        write_file(path, bytes);
    }
    ~temp_file() { remove(path.c_str()); }
};

// WAVE_FORMAT_EXTENSIBLE, whose real format code sits in the subformat's first two bytes.
std::string extensible_fmt(uint32_t subformat, uint32_t channels, uint32_t rate, uint32_t bits) {
    std::string p = fmt_payload(0xFFFE, channels, rate, bits);
    p += le16(22) + le16(bits) + le32(channels == 1 ? 4 : 3) + le16(subformat) +
         std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
    return chunk("fmt ", p);
}

// The tool passes a WAV file to the library as it is exactly when the library's reader
// decodes it; every other one goes through FFmpeg. FFmpeg's view has one blind spot: for
// an extensible format chunk it reports the subformat's code, so the tool passes such a
// file on, the library refuses its layout, and the tool falls back to FFmpeg after all.
TEST(SharedWavRule, ToolHandsTheLibraryTheWavsItReads) {
    std::string half_second_pcm16(16000, '\1'), quarter_second_floats(16000, '\0');
    const struct {
        const char *name;
        std::string bytes;
        int library_reads, tool_passes_on;
    } cases[] = {
        {"pcm16 16 kHz mono", riff({fmt(1, 1, 16000, 16), data_chunk(half_second_pcm16)}), 1, 1},
        {"float32 16 kHz mono", riff({fmt(3, 1, 16000, 32), data_chunk(quarter_second_floats)}), 1, 1},
        {"pcm16 with an extended format chunk", riff({fmt(1, 1, 16000, 16, 2), data_chunk(half_second_pcm16)}), 1, 1},
        {"pcm16 8 kHz", riff({fmt(1, 1, 8000, 16), data_chunk(half_second_pcm16)}), 0, 0},
        {"pcm16 stereo", riff({fmt(1, 2, 16000, 16), data_chunk(half_second_pcm16)}), 0, 0},
        {"pcm24", riff({fmt(1, 1, 16000, 24), data_chunk(std::string(4800, '\1'))}), 0, 0},
        {"pcm8", riff({fmt(1, 1, 16000, 8), data_chunk(std::string(4800, '\x80'))}), 0, 0},
        {"float64", riff({fmt(3, 1, 16000, 64), data_chunk(std::string(12800, '\0'))}), 0, 0},
        {"a-law", riff({fmt(6, 1, 16000, 8), data_chunk(std::string(4800, '\x55'))}), 0, 0},
        {"extensible pcm16 mono", riff({extensible_fmt(1, 1, 16000, 16), data_chunk(half_second_pcm16)}), 0, 1},
        {"extensible float32 mono", riff({extensible_fmt(3, 1, 16000, 32), data_chunk(quarter_second_floats)}), 0, 1},
        {"extensible pcm24 mono", riff({extensible_fmt(1, 1, 16000, 24), data_chunk(std::string(4800, '\1'))}), 0, 0},
    };
    for (const auto &c : cases) {
        temp_file file(c.bytes);
        media_info info{-1, 0};
        char err[512] = "";
        ASSERT_EQ(media_probe(file.path.c_str(), &info, err, sizeof err), 0) << c.name << ": " << err;
        float *samples = nullptr;
        int count = 0;
        char msg[WAV_MSG_SIZE] = "";
        int library_reads = decode_wav_bytes(reinterpret_cast<const unsigned char *>(c.bytes.data()),
                                             c.bytes.size(), &samples, &count, msg) == 0;
        free(samples);
        EXPECT_EQ(library_reads, c.library_reads) << c.name << ": " << msg;
        EXPECT_EQ(info.is_library_wav, c.tool_passes_on) << c.name;
        // every refusal here is of the layout, after which the tool decodes the file itself
        if (!library_reads) EXPECT_TRUE(wav_layout_refusal(msg)) << c.name << ": " << msg;
    }
}

// The tool decodes a file itself after the reader's refusal of its layout, and after no
// other failure, which a second try could only repeat or hide.
TEST(SharedWavRule, OnlyLayoutRefusalsSendTheToolToFFmpeg) {
    const struct {
        const char *message;
        int layout;
    } cases[] = {
        {"not a RIFF/WAVE file", 1},
        {"no data chunk in wav", 1},
        {"truncated wav data chunk", 1},
        {"expected mono wav, got 2 channels (convert with ffmpeg first)", 1},
        {"expected 16000 Hz wav, got 44100 Hz (resample with ffmpeg first)", 1},
        {"unsupported wav format (fmt=1 bits=24); need PCM16 mono 16 kHz", 1},
        {"empty wav data", 1},
        {"empty wav data chunk", 0},
        {"out of memory", 0},
        {"out of memory reading wav", 0},
        {"short read on wav file", 0},
        {"cannot open file: /tmp/x.wav", 0},
        {"cannot stat file: /tmp/x.wav", 0},
        {"no model loaded \xE2\x80\x94 call quillon_load first", 0},
        {"unknown language code: xx (use \"auto\" or e.g. \"en\",\"zh\")", 0},
        {"whisper_full failed with code -7", 0},
    };
    for (const auto &c : cases) EXPECT_EQ(wav_layout_refusal(c.message), c.layout) << c.message;
}

} // namespace
