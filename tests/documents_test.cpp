// The JSON documents, the UTF-8 repair and the thread count: pure functions, no model.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "quillon_internal.h"

namespace {

struct crafted_segment {
    const char *text;  // null: the speech library had no text for it
    int64_t t0, t1;
};

const char *crafted_text(void *ctx, int i) {
    return (*static_cast<std::vector<crafted_segment> *>(ctx))[i].text;
}
int64_t crafted_t0(void *ctx, int i) {
    return (*static_cast<std::vector<crafted_segment> *>(ctx))[i].t0;
}
int64_t crafted_t1(void *ctx, int i) {
    return (*static_cast<std::vector<crafted_segment> *>(ctx))[i].t1;
}

// Returns the written document, or "<null>" when none could be written.
std::string document_for(const char *language, std::vector<crafted_segment> segs) {
    segment_source src = {&segs, int(segs.size()), crafted_text, crafted_t0, crafted_t1};
    char *text = json_result_document(language, &src);
    std::string out = text ? text : "<null>";
    free(text);
    return out;
}

struct document_case {
    const char *name;
    std::vector<crafted_segment> segments;
    std::string expected;
};

TEST(ResultDocument, WritesSegmentsExactly) {
    const std::vector<document_case> cases = {
        {"no segments", {}, R"({"language":"english","text_full":"","segments":[]})"},
        {"leading space kept, final line feed trimmed from text_full only",
         {{" Hello", 0, 150}, {" world.\n", 150, 250}},
         R"({"language":"english","text_full":" Hello world.","segments":[)"
         R"({"t0_ms":0,"t1_ms":150,"text":" Hello"},{"t0_ms":150,"t1_ms":250,"text":" world.\n"}]})"},
        {"empty text is still a segment", {{"", 0, 0}},
         R"({"language":"english","text_full":"","segments":[{"t0_ms":0,"t1_ms":0,"text":""}]})"},
        {"null text skipped entirely", {{" a", 0, 10}, {nullptr, 10, 20}, {" b", 20, 30}},
         R"({"language":"english","text_full":" a b","segments":[{"t0_ms":0,"t1_ms":10,"text":" a"},)"
         R"({"t0_ms":20,"t1_ms":30,"text":" b"}]})"},
        {"quotation mark and backslash escaped", {{"say \"hi\" \\ ok", 0, 1}},
         R"({"language":"english","text_full":"say \"hi\" \\ ok","segments":[{"t0_ms":0,"t1_ms":1,"text":"say \"hi\" \\ ok"}]})"},
        {"control characters: short escapes, else upper-case \\u00XX",
         {{"\x08|\x09|\x0A|\x0C|\x0D|\x01|\x0B|\x1F", 0, 1}},
         R"({"language":"english","text_full":"\b|\t|\n|\f|\r|\u0001|\u000B|\u001F","segments":[)"
         R"({"t0_ms":0,"t1_ms":1,"text":"\b|\t|\n|\f|\r|\u0001|\u000B|\u001F"}]})"},
        {"solidus and DEL as they are", {{"a/b\x7F", 0, 1}},
         "{\"language\":\"english\",\"text_full\":\"a/b\x7F\",\"segments\":[{\"t0_ms\":0,\"t1_ms\":1,\"text\":\"a/b\x7F\"}]}"},
        {"non-ASCII written as raw UTF-8", {{" \xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9", 0, 1}},
         "{\"language\":\"english\",\"text_full\":\" \xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9\",\"segments\":"
         "[{\"t0_ms\":0,\"t1_ms\":1,\"text\":\" \xE4\xB8\xAD\xE6\x96\x87 caf\xC3\xA9\"}]}"},
        {"only trailing spaces and line feeds trimmed: tab and CR stay", {{" a \t\r \n", 0, 1}, {" \n ", 1, 2}},
         R"({"language":"english","text_full":" a \t\r","segments":[{"t0_ms":0,"t1_ms":1,"text":" a \t\r \n"},)"
         R"({"t0_ms":1,"t1_ms":2,"text":" \n "}]})"},
        {"times written unconverted, 64-bit", {{" x", 0, 250}, {" y", -1, int64_t(1) << 40}},
         R"({"language":"english","text_full":" x y","segments":[{"t0_ms":0,"t1_ms":250,"text":" x"},)"
         R"({"t0_ms":-1,"t1_ms":1099511627776,"text":" y"}]})"},
        // A character split across two segments: the joined text is whole again, each
        // segment on its own is repaired.
        {"character split across segments", {{" \xE4\xB8", 0, 1}, {"\xAD\xE6\x96\x87", 1, 2}},
         "{\"language\":\"english\",\"text_full\":\" \xE4\xB8\xAD\xE6\x96\x87\",\"segments\":["
         "{\"t0_ms\":0,\"t1_ms\":1,\"text\":\" \xEF\xBF\xBD\"},{\"t0_ms\":1,\"t1_ms\":2,\"text\":\"\xEF\xBF\xBD\xE6\x96\x87\"}]}"},
        {"text_full repaired when the joined bytes stay invalid", {{" ok\xE4", 0, 1}},
         "{\"language\":\"english\",\"text_full\":\" ok\xEF\xBF\xBD\",\"segments\":["
         "{\"t0_ms\":0,\"t1_ms\":1,\"text\":\" ok\xEF\xBF\xBD\"}]}"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(document_for("english", c.segments), c.expected) << c.name;
    }
}

TEST(ResultDocument, LanguageNotUtf8GivesNull) {
    EXPECT_EQ(document_for("\xFF", {{" a", 0, 1}}), "<null>");
}

TEST(ErrorDocument, CompactWithCharactersAsTheyAre) {
    char *doc = json_result_error("pcm is NULL or n_samples <= 0");
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(doc, R"({"error":"pcm is NULL or n_samples <= 0"})");
    free(doc);
    doc = json_result_error("unknown language code: x (use \"auto\" or e.g. \"en\",\"zh\")");
    ASSERT_NE(doc, nullptr);
    EXPECT_STREQ(doc, R"j({"error":"unknown language code: x (use \"auto\" or e.g. \"en\",\"zh\")"})j");
    free(doc);
}

TEST(ErrorDocument, MessageNotUtf8GivesNull) {
    EXPECT_EQ(json_result_error("cannot open file: /tmp/\xFF.wav"), nullptr);
    EXPECT_EQ(json_result_error("cut inside \xE2\x80"), nullptr);
}

TEST(Utf8Repair, ReplacesEachMaximalInvalidSequence) {
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"", ""},
        {"plain ascii", "plain ascii"},
        {"\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9", "\xE2\x82\xAC \xF0\x9F\x98\x80 \xC3\xA9"},
        {"\xE4\xB8", fffd},                            // cut short by the end
        {"\xE4\xB8" "a", fffd + "a"},                  // cut short by a non-continuation
        {"\xF0\x9F\x98" "A", fffd + "A"},
        {"\x80", fffd},                                // continuation where a character begins
        {"\xBF\xBF", fffd + fffd},
        {"\xC0\xAF", fffd + fffd},                     // overlong lead bytes
        {"\xE0\x80\xAF", fffd + fffd + fffd},          // overlong three-byte form
        {"\xED\xA0\x80", fffd + fffd + fffd},          // encoded surrogate
        {"\xF4\x90\x80\x80", fffd + fffd + fffd + fffd}, // above U+10FFFF
        {"\xF8\x88\x80\x80\x80", fffd + fffd + fffd + fffd + fffd},
        {"\xFF" "x\xFE", fffd + "x" + fffd},
    };
    for (const auto &c : cases) {
        size_t len = 0;
        char *out = repair_utf8(c.first.data(), c.first.size(), &len);
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(std::string(out, len), c.second) << "input of " << c.first.size() << " bytes";
        free(out);
    }
}

TEST(ThreadCount, FromProcessorsAndEnvironment) {
    struct thread_case {
        long cpus;
        const char *env;
        int expected;
    };
    const thread_case cases[] = {
        {8, nullptr, 8},      {32, nullptr, 16},   {16, nullptr, 16},    {1, nullptr, 1},
        {-1, nullptr, 4},     {0, nullptr, 4},     {8, "", 8},           {8, "64", 64},
        {8, "0", 1},          {8, "-3", 1},        {8, "abc", 1},        {8, "6x", 6},
        {8, "  6", 6},        {8, "+6", 6},        {32, "17", 17},       {8, "4294967302", 6},
        {8, "4294967295", 1}, {8, "99999999999999999999999", 1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(thread_count(c.cpus, c.env), c.expected)
            << "cpus=" << c.cpus << " env=" << (c.env ? c.env : "(unset)");
    }
}

} // namespace
