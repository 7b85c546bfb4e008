// The tool's output forms, from crafted documents: what players and validators of
// subtitles would choke on, and the JSON a script reads back.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <yyjson.h>

#include "render.h"

using namespace std::string_literals;

namespace {

struct rendered {
    int rc;
    std::string out;
};

// Everything written to a memory stream, so that "nothing written" can be seen.
template <typename Write>
rendered capture(Write write) {
    char *buf = nullptr;
    size_t size = 0;
    FILE *f = open_memstream(&buf, &size);
    if (!f) return {-2, "<no memory stream>"};
    int rc = write(f);
    fclose(f);
    rendered r{rc, std::string(buf, size)};
    free(buf);
    return r;
}

rendered render(const std::string &doc, render_format fmt, double audio_seconds = -1) {
    return capture([&](FILE *f) { return render_document(doc.data(), doc.size(), fmt, audio_seconds, f); });
}

rendered json_line(const char *file, const std::string &doc) {
    return capture([&](FILE *f) { return render_json_line(file, doc.data(), doc.size(), nullptr, f); });
}

rendered error_line(const char *file, const char *message) {
    return capture([&](FILE *f) { return render_json_line(file, nullptr, 0, message, f); });
}

// A result document of one segment; `text` is a JSON string literal, quotes included.
std::string one_segment(long long t0, long long t1, const std::string &text) {
    return R"({"language":"english","text_full":"x","segments":[{"t0_ms":)" + std::to_string(t0) +
           R"(,"t1_ms":)" + std::to_string(t1) + R"(,"text":)" + text + "}]}";
}

struct cue_text_case {
    const char *name;
    const char *text;  // JSON string literal
    const char *srt;   // the cue's text, or "" for no cue
    const char *vtt;
};

TEST(RenderSubtitles, TextHasNoEmptyLineNorArrowAndIsEscapedForWebVtt) {
    const std::vector<cue_text_case> cases = {
        {"trimmed", R"(" a ")", "a", "a"},
        {"escaped newline splits the cue", R"(" one\ntwo\t")", "one\ntwo", "one\ntwo"},
        {"blank line inside", R"(" one\n\ntwo")", "one\ntwo", "one\ntwo"},
        {"line of white space only", R"(" one\n \t \ntwo")", "one\ntwo", "one\ntwo"},
        {"each line trimmed", R"(" one \n  two ")", "one\ntwo", "one\ntwo"},
        {"CRLF and a lone CR end lines too", R"("one\r\n\r\ntwo\rthree")", "one\ntwo\nthree",
         "one\ntwo\nthree"},
        {"blank lines at the end", R"(" one\n\n\n")", "one", "one"},
        {"text shaped like a further cue", R"(" one\n\n2\n00:00:01,000 --> 00:00:02,000\nfake")",
         "one\n2\n00:00:01,000 -> 00:00:02,000\nfake",
         "one\n2\n00:00:01,000 --&gt; 00:00:02,000\nfake"},
        {"markup characters", R"(" a & b <i>c</i> -> d")", "a & b <i>c</i> -> d",
         "a &amp; b &lt;i&gt;c&lt;/i&gt; -&gt; d"},
        {"every run of hyphens before '>'", R"(" a-->b ---> c ----> d")", "a->b -> c -> d",
         "a--&gt;b ---&gt; c ----&gt; d"},
        {"hyphens not before '>' kept", R"(" a -- b - > c --")", "a -- b - > c --",
         "a -- b - &gt; c --"},
        {"escapes, accents and a surrogate pair", R"(" \"q\" \u00e9 \ud83d\ude00 \/")",
         "\"q\" \xC3\xA9 \xF0\x9F\x98\x80 /", "\"q\" \xC3\xA9 \xF0\x9F\x98\x80 /"},
        {"raw UTF-8", "\" \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x80\x94\"",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x80\x94", "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xE2\x80\x94"},
        {"empty text gives no cue", R"("")", "", ""},
        {"spaces and tabs give no cue", R"("  \t ")", "", ""},
        {"blank lines alone give no cue", R"("\n\n")", "", ""},
        {"every kind of white space gives no cue", R"(" \r\n\f\u000b\t")", "", ""},
    };
    for (const auto &c : cases) {
        const std::string doc = one_segment(0, 250, c.text);
        const std::string srt = *c.srt ? std::string("1\n00:00:00,000 --> 00:00:02,500\n") + c.srt + "\n\n" : "";
        const std::string vtt =
            std::string("WEBVTT\n\n") + (*c.vtt ? std::string("00:00:00.000 --> 00:00:02.500\n") + c.vtt + "\n\n" : "");
        rendered r = render(doc, RENDER_SRT, 10);
        EXPECT_EQ(r.rc, 0) << c.name;
        EXPECT_EQ(r.out, srt) << c.name;
        r = render(doc, RENDER_VTT, 10);
        EXPECT_EQ(r.rc, 0) << c.name;
        EXPECT_EQ(r.out, vtt) << c.name;
    }
}

TEST(RenderSubtitles, SrtNumbersStayConsecutiveOverSegmentsWithoutCues) {
    const std::string doc =
        R"({"language":"english","text_full":" a b c","segments":[)"
        R"({"t0_ms":0,"t1_ms":100,"text":" a"},{"t0_ms":100,"t1_ms":150,"text":"  "},)"
        R"({"t0_ms":150,"t1_ms":200,"text":" b"},{"t0_ms":200,"t1_ms":210,"text":""},)"
        R"({"t0_ms":900,"t1_ms":950,"text":" past the end"},)"
        R"({"t0_ms":210,"t1_ms":300,"text":" c"}]})";
    rendered r = render(doc, RENDER_SRT, 5);
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.out,
              "1\n00:00:00,000 --> 00:00:01,000\na\n\n"
              "2\n00:00:01,500 --> 00:00:02,000\nb\n\n"
              "3\n00:00:02,100 --> 00:00:03,000\nc\n\n");
}

TEST(RenderSubtitles, NoSegmentsGiveNothingButTheWebVttHeader) {
    const std::string doc = R"({"language":"english","text_full":"","segments":[]})";
    EXPECT_EQ(render(doc, RENDER_SRT).out, "");
    EXPECT_EQ(render(doc, RENDER_VTT).out, "WEBVTT\n\n");
}

struct cue_time_case {
    const char *name;
    long long t0, t1;
    double audio_seconds;
    const char *timing;  // the SRT timing line, or "" for no cue
};

TEST(RenderSubtitles, TimesAreHeldToTheAudioAndOrdered) {
    const std::vector<cue_time_case> cases = {
        {"10 ms units", 0, 250, -1, "00:00:00,000 --> 00:00:02,500"},
        {"hours and minutes", 360000, 5999999, -1, "01:00:00,000 --> 16:39:59,990"},
        {"the hour field widens past 99", 0, 36000000, -1, "00:00:00,000 --> 100:00:00,000"},
        {"end past the audio", 100, 1500, 2.5, "00:00:01,000 --> 00:00:02,500"},
        {"end past the audio, length unknown", 100, 1500, -1, "00:00:01,000 --> 00:00:15,000"},
        {"a length that is not a number is unknown", 100, 1500, NAN, "00:00:01,000 --> 00:00:15,000"},
        {"end before start", 300, 200, -1, "00:00:03,000 --> 00:00:03,000"},
        {"end before start, both in the audio", 200, 100, 2.5, "00:00:02,000 --> 00:00:02,000"},
        {"start just before the end", 249, 1800, 2.5, "00:00:02,490 --> 00:00:02,500"},
        {"start at the end", 250, 400, 2.5, ""},
        {"start past the end", 300, 1800, 2.5, ""},
        {"start past the end, end before it", 300, 200, 2.5, ""},
        {"audio of no length", 0, 100, 0, ""},
        {"audio ending inside a millisecond", 0, 500, 2.3749375, "00:00:00,000 --> 00:00:02,374"},
        {"audio of 16016 samples is 1001 ms", 0, 500, 16016 / 16000.0, "00:00:00,000 --> 00:00:01,001"},
        {"negative times are the start", -50, -20, -1, "00:00:00,000 --> 00:00:00,000"},
        {"negative start", -50, 100, 2.5, "00:00:00,000 --> 00:00:01,000"},
        {"largest time", 0, 9223372036854775807LL, -1, "00:00:00,000 --> 2562047788015:12:55,800"},
        {"largest time as the start", 9223372036854775807LL, 0, -1,
         "2562047788015:12:55,800 --> 2562047788015:12:55,800"},
        {"audio longer than any time", 0, 9223372036854775807LL, 1e300,
         "00:00:00,000 --> 2562047788015:12:55,800"},
    };
    for (const auto &c : cases) {
        rendered r = render(one_segment(c.t0, c.t1, R"(" a")"), RENDER_SRT, c.audio_seconds);
        EXPECT_EQ(r.rc, 0) << c.name;
        EXPECT_EQ(r.out, *c.timing ? std::string("1\n") + c.timing + "\na\n\n" : "") << c.name;
    }
}

TEST(RenderText, TextFullWithoutItsLeadingWhiteSpace) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("  hi \u00E9 ")", "hi \xC3\xA9 \n"},
        {R"("")", "\n"},
        {R"(" \n\t")", "\n"},
        {R"(" one\n\ntwo")", "one\n\ntwo\n"},
        {R"(" a\u0000b")", "a\0b\n"s},
    };
    for (const auto &c : cases) {
        const std::string doc = R"({"language":"english","text_full":)" + c.first + R"(,"segments":[]})";
        rendered r = render(doc, RENDER_TEXT);
        EXPECT_EQ(r.rc, 0) << c.first;
        EXPECT_EQ(r.out, c.second) << c.first;
    }
}

TEST(RenderJson, TheDocumentByteForByte) {
    const std::vector<std::string> docs = {
        R"({"language":"english","text_full":" a","segments":[{"t0_ms":0,"t1_ms":250,"text":" a"}]})",
        R"({"language":"en", "text_full":"x","segments":[]})",
        "{ \"language\" : \"en\",\n\"text_full\":\"\\u00e9\\/\xC3\xA9\",\"segments\":[] }\n",
        R"({"segments":[],"text_full":"","language":"en","extra":[1.5,null]})",
    };
    for (const auto &doc : docs) {
        rendered r = render(doc, RENDER_JSON);
        EXPECT_EQ(r.rc, 0) << doc;
        EXPECT_EQ(r.out, doc + "\n");
    }
}

TEST(RenderJsonLine, FileThenTheDocumentsMembersInOrder) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"language":"english","text_full":" a","segments":[{"t0_ms":0,"t1_ms":250,"text":" a"}]})",
         R"({"file":"a.wav","language":"english","text_full":" a","segments":[{"t0_ms":0,"t1_ms":250,"text":" a"}]})"},
        {"{ \"language\" : \"en\",\n\"text_full\":\"\\u00e9\\/\",\"segments\":[] }",
         "{\"file\":\"a.wav\",\"language\":\"en\",\"text_full\":\"\xC3\xA9/\",\"segments\":[]}"},
        {R"({"segments":[{"text":"b","t1_ms":9223372036854775807,"t0_ms":-5}],"text_full":"","language":"en"})",
         R"({"file":"a.wav","segments":[{"text":"b","t1_ms":9223372036854775807,"t0_ms":-5}],"text_full":"","language":"en"})"},
    };
    for (const auto &c : cases) {
        rendered r = json_line("a.wav", c.first);
        EXPECT_EQ(r.rc, 0) << c.first;
        EXPECT_EQ(r.out, c.second + "\n");
    }
}

TEST(RenderJsonLine, ErrorLine) {
    struct error_case {
        const char *file, *message, *line;
    };
    const std::vector<error_case> cases = {
        {"b.wav", "cannot open file: b.wav", R"({"file":"b.wav","error":"cannot open file: b.wav"})"},
        {"-", "no model loaded \xE2\x80\x94 call quillon_load first",
         "{\"file\":\"-\",\"error\":\"no model loaded \xE2\x80\x94 call quillon_load first\"}"},
        {"\xFF\xC3.wav", "cannot open file: \xFF\xC3.wav",
         "{\"file\":\"\xEF\xBF\xBD\xEF\xBF\xBD.wav\",\"error\":\"cannot open file: \xEF\xBF\xBD\xEF\xBF\xBD.wav\"}"},
        {"c.wav", nullptr, R"({"file":"c.wav","error":""})"},
    };
    for (const auto &c : cases) {
        rendered r = error_line(c.file, c.message);
        EXPECT_EQ(r.rc, 0) << c.line;
        EXPECT_EQ(r.out, std::string(c.line) + "\n");
    }
}

std::string read_string(yyjson_val *obj, const char *key) {
    yyjson_val *v = yyjson_obj_get(obj, key);
    return v ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : "<missing>";
}

yyjson_val *root_of_line(yyjson_doc *d) {
    return d ? yyjson_doc_get_root(d) : nullptr;
}

// What the writer escapes and what it passes raw, read back by a strict parser: control
// characters, quote, backslash, solidus, DEL, the line separators, the byte-order mark,
// the last code points of the first and last planes.
TEST(RenderJsonLine, StringsRoundTrip) {
    const std::string raw = "\x01\x1F\x7F\"\\/\b\f\n\r\t\xC3\xA9\xE2\x80\xA8\xE2\x80\xA9\xEF\xBB\xBF"
                            "\xEF\xBF\xBF\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF";
    const std::string escaped = R"(\u0001\u001f)"
                                "\x7F"
                                R"(\"\\/\b\f\n\r\t\u00e9\u2028\u2029\ufeff\uffff\ud83d\ude00\udbff\udfff)";
    // the document's strings may hold a NUL, which a C string for the message cannot
    const std::string with_nul = std::string(1, '\0') + raw;
    const std::string doc = R"({"language":")" + escaped + R"(","text_full":"\u0000)" + escaped +
                            R"(","segments":[{"t0_ms":0,"t1_ms":1,"text":"\u0000)" + escaped + R"("}]})";
    const std::string file = "dir/\xC3\xBC\t\"q\" \\x.wav";

    rendered r = json_line(file.c_str(), doc);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, newline-terminated";
    yyjson_doc *d = yyjson_read(r.out.data(), r.out.size(), YYJSON_READ_NOFLAG);
    yyjson_val *root = root_of_line(d);
    ASSERT_NE(root, nullptr) << r.out;
    EXPECT_EQ(read_string(root, "file"), file);
    EXPECT_EQ(read_string(root, "language"), raw);
    EXPECT_EQ(read_string(root, "text_full"), with_nul);
    EXPECT_EQ(read_string(yyjson_arr_get_first(yyjson_obj_get(root, "segments")), "text"), with_nul);
    yyjson_doc_free(d);

    r = error_line(file.c_str(), raw.c_str());
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line, newline-terminated";
    d = yyjson_read(r.out.data(), r.out.size(), YYJSON_READ_NOFLAG);
    root = root_of_line(d);
    ASSERT_NE(root, nullptr) << r.out;
    EXPECT_EQ(read_string(root, "file"), file);
    EXPECT_EQ(read_string(root, "error"), raw);
    yyjson_doc_free(d);
}

TEST(RenderRefused, NonResultDocumentsWriteNothing) {
    const std::vector<std::pair<const char *, std::string>> cases = {
        {"error document", R"({"error":"boom \u00e9"})"},
        {"error beside result members", R"({"language":"en","text_full":"","segments":[],"error":"x"})"},
        {"truncated", R"({"language":"en","segm)"},
        {"empty", ""},
        {"white space", " \n"},
        {"trailing garbage", R"({"language":"en","text_full":"","segments":[]}x)"},
        {"two documents", R"({"language":"en","text_full":"","segments":[]}{})"},
        {"trailing comma", R"({"language":"en","text_full":"","segments":[],})"},
        {"lone high surrogate", one_segment(0, 1, R"("\ud83d")")},
        {"lone low surrogate", R"({"language":"en","text_full":"\ude00","segments":[]})"},
        {"bad hex escape", R"({"language":"en","text_full":"\u00g0","segments":[]})"},
        {"raw bytes that are not UTF-8", one_segment(0, 1, "\" \xFF\xFE\"")},
        {"raw control character", one_segment(0, 1, "\" a\nb\"")},
        {"NUL inside the document", "{\"language\":\"en\",\"text_full\":\"\0\",\"segments\":[]}"s},
        {"time is a string", R"({"language":"en","text_full":"","segments":[{"t0_ms":"0","t1_ms":1,"text":""}]})"},
        {"fractional time", R"({"language":"en","text_full":"","segments":[{"t0_ms":1.5,"t1_ms":2,"text":""}]})"},
        {"time in exponent form", R"({"language":"en","text_full":"","segments":[{"t0_ms":1e2,"t1_ms":2,"text":""}]})"},
        {"time past 64 bits", R"({"language":"en","text_full":"","segments":[{"t0_ms":99999999999999999999,"t1_ms":1,"text":""}]})"},
        {"time past INT64_MAX", R"({"language":"en","text_full":"","segments":[{"t0_ms":0,"t1_ms":9223372036854775808,"text":""}]})"},
        {"time missing", R"({"language":"en","text_full":"","segments":[{"t0_ms":0,"text":""}]})"},
        {"text is null", R"({"language":"en","text_full":"","segments":[{"t0_ms":0,"t1_ms":1,"text":null}]})"},
        {"segment not an object", R"({"language":"en","text_full":"","segments":[[0,1,""]]})"},
        {"segments not an array", R"({"language":"en","text_full":"","segments":{}})"},
        {"segments missing", R"({"language":"en","text_full":""})"},
        {"text_full a number", R"({"language":"en","text_full":1,"segments":[]})"},
        {"language missing", R"({"text_full":"","segments":[]})"},
        {"an array", R"([{"language":"en","text_full":"","segments":[]}])"},
        {"null", "null"},
        {"deep nesting", std::string(70, '[') + std::string(70, ']')},
    };
    for (const auto &c : cases) {
        for (render_format fmt : {RENDER_JSON, RENDER_TEXT, RENDER_SRT, RENDER_VTT}) {
            rendered r = render(c.second, fmt, 10);
            EXPECT_EQ(r.rc, -1) << c.first << ", format " << fmt;
            EXPECT_EQ(r.out, "") << c.first << ", format " << fmt;
        }
        rendered r = json_line("a.wav", c.second);
        EXPECT_EQ(r.rc, -1) << c.first << ", JSON line";
        EXPECT_EQ(r.out, "") << c.first << ", JSON line";
    }
    rendered r = capture([](FILE *f) { return render_document(nullptr, 0, RENDER_JSON, -1, f); });
    EXPECT_EQ(r.rc, -1) << "no document at all";
    EXPECT_EQ(r.out, "") << "no document at all";
}

TEST(RenderFormats, NamesAndExtensions) {
    const std::vector<std::pair<const char *, const char *>> known = {
        {"json", "json"}, {"text", "txt"}, {"srt", "srt"}, {"vtt", "vtt"}};
    for (const auto &k : known) {
        int fmt = render_format_from_name(k.first);
        ASSERT_GE(fmt, 0) << k.first;
        EXPECT_STREQ(render_format_extension(render_format(fmt)), k.second);
    }
    for (const char *unknown : {"xml", "", "JSON", "txt", "srt ", "vtt\n"})
        EXPECT_EQ(render_format_from_name(unknown), -1) << unknown;
    EXPECT_EQ(render_format_from_name(nullptr), -1);
}

}  // namespace
