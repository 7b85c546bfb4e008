// The shared table of cases (cases/README.md) through the library's own interface: the
// documents and messages that every host package is held to as well.
#include <gtest/gtest.h>

#include <yyjson.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quillon.h"

namespace {

struct table_paths {
    std::string top, cases;
};

std::string replaced(std::string text, const std::string &from, const std::string &to) {
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
    return text;
}

std::string placed(const std::string &text, const table_paths &p) {
    return replaced(replaced(text, "{top}", p.top), "{cases}", p.cases);
}

// A table path: its placeholders filled in, then its %XX escapes made bytes.
std::string path_bytes(const std::string &text, const table_paths &p) {
    std::string in = placed(text, p), out;
    for (size_t i = 0; i < in.size(); i++) {
        if (in[i] == '%' && i + 2 < in.size()) {
            out += char(std::stoi(in.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += in[i];
        }
    }
    return out;
}

// The length of the well-formed UTF-8 sequence at s[i], or 0.
size_t utf8_sequence(const std::string &s, size_t i) {
    auto byte = [&](size_t k) { return k < s.size() ? (unsigned char)s[k] : 0u; };
    unsigned c = byte(i);
    auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) { return byte(k) >= lo && byte(k) <= hi; };
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
    if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
    if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
    if (c >= 0xE1 && c <= 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
    if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
    return 0;
}

// Text as the table shows it: each byte outside well-formed UTF-8 as \xNN.
std::string shown(const std::string &raw) {
    std::string out;
    for (size_t i = 0; i < raw.size();) {
        size_t n = utf8_sequence(raw, i);
        if (n) {
            out.append(raw, i, n);
            i += n;
        } else {
            char hex[8];
            snprintf(hex, sizeof hex, "\\x%02x", (unsigned char)raw[i++]);
            out += hex;
        }
    }
    return out;
}

std::string str(yyjson_val *v) {
    return yyjson_is_str(v) ? std::string(yyjson_get_str(v), yyjson_get_len(v)) : std::string();
}

std::vector<float> samples_of(yyjson_val *spec, const table_paths &p) {
    std::vector<float> out;
    if (yyjson_val *f = yyjson_obj_get(spec, "f32")) {
        std::ifstream in(path_bytes(str(f), p), std::ios::binary);
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        out.resize(bytes.size() / sizeof(float));
        memcpy(out.data(), bytes.data(), out.size() * sizeof(float));
        return out;
    }
    auto value = [](yyjson_val *v) -> float {
        if (yyjson_is_num(v)) return float(yyjson_get_num(v));
        std::string s = str(v);
        return s == "nan" ? NAN : s == "inf" ? INFINITY : -INFINITY;
    };
    yyjson_val *repeat = yyjson_obj_get(spec, "repeat");
    int64_t times = repeat ? yyjson_get_sint(repeat) : 1;
    for (int64_t t = 0; t < times; t++) {
        size_t i, n;
        yyjson_val *v;
        yyjson_arr_foreach(yyjson_obj_get(spec, "values"), i, n, v) out.push_back(value(v));
    }
    size_t i, n;
    yyjson_val *v;
    yyjson_arr_foreach(yyjson_obj_get(spec, "then"), i, n, v) out.push_back(value(v));
    return out;
}

// What a call answered: a result document, or an error's message.
struct answer {
    yyjson_doc *doc = nullptr;  // the result, when there is one
    std::string error;
    bool failed = false;
};

long documents_received = 0, documents_freed = 0;

answer take(char *text) {
    answer a;
    if (!text) {
        a.failed = true;
        a.error = shown(quillon_last_error());
        return a;
    }
    documents_received++;
    yyjson_doc *doc = yyjson_read(text, strlen(text), YYJSON_READ_NOFLAG);
    quillon_free_string(text);
    documents_freed++;
    yyjson_val *error = yyjson_obj_get(yyjson_doc_get_root(doc), "error");
    if (!doc || error) {
        a.failed = true;
        a.error = doc ? shown(str(error)) : "<unreadable document>";
        yyjson_doc_free(doc);
        return a;
    }
    a.doc = doc;
    return a;
}

std::string json_of(yyjson_val *v) {
    char *t = yyjson_val_write(v, 0, nullptr);
    std::string s = t ? t : "null";
    free(t);
    return s;
}

// Why the result differs from the members the table lists, or "".
std::string result_problem(yyjson_val *want, yyjson_val *got, int64_t tolerance) {
    for (const char *key : {"language", "text_full"}) {
        yyjson_val *w = yyjson_obj_get(want, key);
        if (w && str(w) != str(yyjson_obj_get(got, key))) return std::string(key) + " differs";
    }
    yyjson_val *ws = yyjson_obj_get(want, "segments");
    if (!ws) return "";
    yyjson_val *gs = yyjson_obj_get(got, "segments");
    if (yyjson_arr_size(ws) != yyjson_arr_size(gs)) return "another number of segments";
    for (size_t i = 0; i < yyjson_arr_size(ws); i++) {
        yyjson_val *w = yyjson_arr_get(ws, i), *g = yyjson_arr_get(gs, i);
        if (str(yyjson_obj_get(w, "text")) != str(yyjson_obj_get(g, "text")))
            return "segment " + std::to_string(i) + "'s text differs";
        for (const char *key : {"t0_ms", "t1_ms"}) {
            int64_t d = yyjson_get_sint(yyjson_obj_get(w, key)) - yyjson_get_sint(yyjson_obj_get(g, key));
            if (d < -tolerance || d > tolerance) return "segment " + std::to_string(i) + "'s " + key + " differs";
        }
    }
    return "";
}

std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

TEST(Cases, TheSharedTableThroughTheCInterface) {
    const char *cases_dir = getenv("QUILLON_CASES_DIR");
    if (!cases_dir) GTEST_SKIP() << "QUILLON_CASES_DIR is not set (ctest's Cases.Fixtures makes it)";
    const table_paths paths = {QUILLON_SOURCE_DIR, cases_dir};
    std::string text = read_file(std::string(QUILLON_SOURCE_DIR) + "/tests/cases/cases.json");
    yyjson_doc *table = yyjson_read(text.data(), text.size(), YYJSON_READ_NOFLAG);
    ASSERT_NE(table, nullptr);
    yyjson_val *root = yyjson_doc_get_root(table);
    int64_t tolerance = yyjson_get_sint(yyjson_obj_get(root, "time_tolerance"));
    size_t ci, cn, si, sn;
    yyjson_val *c, *step;
    yyjson_arr_foreach(yyjson_obj_get(root, "cases"), ci, cn, c) {
        if (yyjson_get_bool(yyjson_obj_get(c, "packages_only"))) continue;
        const std::string name = str(yyjson_obj_get(c, "name"));
        quillon_unload();
        yyjson_arr_foreach(yyjson_obj_get(c, "steps"), si, sn, step) {
            SCOPED_TRACE(name + ", step " + std::to_string(si) + ": " + json_of(step));
            yyjson_val *expect = yyjson_obj_get(step, "library");
            if (!expect) expect = step;
            yyjson_val *want_error = yyjson_obj_get(expect, "error");
            yyjson_val *want_result = yyjson_obj_get(expect, "result");
            if (yyjson_val *model = yyjson_obj_get(step, "load")) {
                int rc = quillon_load(path_bytes(str(model), paths).c_str());
                if (want_error)
                    EXPECT_EQ(rc == 0 ? std::string("<loaded>") : shown(quillon_last_error()),
                              placed(str(want_error), paths));
                else
                    EXPECT_EQ(rc, 0) << shown(quillon_last_error());
                continue;
            }
            if (yyjson_obj_get(step, "unload")) {
                quillon_unload();
                continue;
            }
            yyjson_val *lang = yyjson_obj_get(step, "language");
            std::string language = str(lang);
            int translate = yyjson_get_bool(yyjson_obj_get(step, "translate"));
            answer got;
            if (yyjson_val *file = yyjson_obj_get(step, "file")) {
                got = take(quillon_transcribe_file(path_bytes(str(file), paths).c_str(),
                                                   lang ? language.c_str() : nullptr, translate));
            } else {
                std::vector<float> pcm = samples_of(yyjson_obj_get(step, "samples"), paths);
                got = take(quillon_transcribe_pcm(pcm.empty() ? nullptr : pcm.data(), int(pcm.size()),
                                                  lang ? language.c_str() : nullptr, translate));
            }
            if (want_error) {
                EXPECT_EQ(got.failed ? got.error : "<a result>", placed(str(want_error), paths));
            } else if (got.failed) {
                ADD_FAILURE() << "failed: " << got.error;
            } else if (want_result) {
                yyjson_val *doc = yyjson_doc_get_root(got.doc);
                EXPECT_EQ(result_problem(want_result, doc, tolerance), "") << "got " << json_of(doc);
            }
            yyjson_doc_free(got.doc);
        }
    }
    quillon_unload();
    yyjson_doc_free(table);
    EXPECT_EQ(documents_received, documents_freed);
}

}  // namespace
