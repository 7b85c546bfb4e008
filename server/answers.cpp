// The answers: a result document of the library in each of OpenAI's response formats, and
// errors in the shape OpenAI's clients parse. text, srt and vtt are the tool's own
// renderers, so the server and the tool give the same bytes for the same audio.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <yyjson.h>

#include "render.h"
#include "server.h"

namespace {

struct format_name {
    const char *name;
    answer_format format;
};
const format_name format_names[] = {
    {"json", ANSWER_JSON}, {"text", ANSWER_TEXT}, {"srt", ANSWER_SRT},
    {"vtt", ANSWER_VTT},   {"verbose_json", ANSWER_VERBOSE_JSON},
};

// The tool's renderer into memory, as it would have printed it.
bool render_like_the_tool(const std::string &doc, render_format fmt, double audio_seconds, std::string &out)
{
    char *buf = nullptr;
    size_t len = 0;
    FILE *mem = open_memstream(&buf, &len);
    if (!mem) return false;
    int rc = render_document(doc.data(), doc.size(), fmt, audio_seconds, mem);
    bool ok = fclose(mem) == 0 && rc == 0;
    if (ok) out.assign(buf, len);
    free(buf);
    return ok;
}

std::string text_without_newline(std::string text)
{
    if (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
}

std::string write_json(yyjson_mut_doc *doc)
{
    size_t len = 0;
    char *json = yyjson_mut_write(doc, 0, &len);
    std::string out = json ? std::string(json, len) : std::string();
    free(json);
    return out;
}

// OpenAI's verbose_json: task, language, duration, text and the segments in seconds. The
// library counts segment times in 10 ms units.
bool verbose_json(const std::string &doc, const std::string &text, bool translate, double audio_seconds,
                  std::string &out)
{
    yyjson_doc *in = yyjson_read(doc.data(), doc.size(), 0);
    yyjson_val *root = yyjson_doc_get_root(in);
    yyjson_val *segments = yyjson_obj_get(root, "segments");
    const char *language = yyjson_get_str(yyjson_obj_get(root, "language"));
    if (!in || !yyjson_is_arr(segments) || !language) {
        yyjson_doc_free(in);
        return false;
    }
    yyjson_mut_doc *o = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *top = yyjson_mut_obj(o);
    yyjson_mut_doc_set_root(o, top);
    yyjson_mut_obj_add_str(o, top, "task", translate ? "translate" : "transcribe");
    yyjson_mut_obj_add_strcpy(o, top, "language", language);
    yyjson_mut_obj_add_real(o, top, "duration", audio_seconds);
    yyjson_mut_obj_add_strncpy(o, top, "text", text.data(), text.size());
    yyjson_mut_val *list = yyjson_mut_obj_add_arr(o, top, "segments");
    size_t i, n;
    yyjson_val *seg;
    bool ok = true;
    yyjson_arr_foreach(segments, i, n, seg) {
        yyjson_val *t0 = yyjson_obj_get(seg, "t0_ms"), *t1 = yyjson_obj_get(seg, "t1_ms");
        yyjson_val *words = yyjson_obj_get(seg, "text");
        if (!yyjson_is_num(t0) || !yyjson_is_num(t1) || !yyjson_is_str(words)) {
            ok = false;
            break;
        }
        yyjson_mut_val *s = yyjson_mut_arr_add_obj(o, list);
        yyjson_mut_obj_add_uint(o, s, "id", i);
        yyjson_mut_obj_add_real(o, s, "start", yyjson_get_num(t0) / 100.0);
        yyjson_mut_obj_add_real(o, s, "end", yyjson_get_num(t1) / 100.0);
        yyjson_mut_obj_add_strncpy(o, s, "text", yyjson_get_str(words), yyjson_get_len(words));
    }
    if (ok) out = write_json(o);
    yyjson_mut_doc_free(o);
    yyjson_doc_free(in);
    return ok && !out.empty();
}

std::string json_object_with_text(const std::string &text)
{
    yyjson_mut_doc *o = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *top = yyjson_mut_obj(o);
    yyjson_mut_doc_set_root(o, top);
    yyjson_mut_obj_add_strncpy(o, top, "text", text.data(), text.size());
    std::string out = write_json(o);
    yyjson_mut_doc_free(o);
    return out;
}

}  // namespace

int answer_format_from_name(const std::string &name)
{
    for (const format_name &f : format_names)
        if (name == f.name) return f.format;
    return -1;
}

bool render_answer(const std::string &doc, answer_format fmt, bool translate, double audio_seconds,
                   answer &out)
{
    std::string rendered;
    out.status = 200;
    switch (fmt) {
    case ANSWER_SRT:
        out.content_type = "application/x-subrip; charset=utf-8";
        return render_like_the_tool(doc, RENDER_SRT, audio_seconds, out.body);
    case ANSWER_VTT:
        out.content_type = "text/vtt; charset=utf-8";
        return render_like_the_tool(doc, RENDER_VTT, audio_seconds, out.body);
    case ANSWER_TEXT:
        out.content_type = "text/plain; charset=utf-8";
        return render_like_the_tool(doc, RENDER_TEXT, audio_seconds, out.body);
    case ANSWER_JSON:
        out.content_type = "application/json";
        if (!render_like_the_tool(doc, RENDER_TEXT, audio_seconds, rendered)) return false;
        out.body = json_object_with_text(text_without_newline(rendered));
        return !out.body.empty();
    case ANSWER_VERBOSE_JSON:
        out.content_type = "application/json";
        if (!render_like_the_tool(doc, RENDER_TEXT, audio_seconds, rendered)) return false;
        return verbose_json(doc, text_without_newline(rendered), translate, audio_seconds, out.body);
    }
    return false;
}

std::string printable(const std::string &s)
{
    std::string out;
    for (unsigned char ch : s) {
        if (ch > 0x20 && ch < 0x7f && ch != '\\') {
            out += (char)ch;
        } else {
            char hex[5];
            snprintf(hex, sizeof hex, "\\x%02x", ch);
            out += hex;
        }
    }
    return out.empty() ? "-" : out;
}

answer error_answer(int status, const std::string &message, const char *param, const char *code)
{
    answer a;
    a.status = status;
    a.content_type = "application/json";
    yyjson_mut_doc *o = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *top = yyjson_mut_obj(o);
    yyjson_mut_doc_set_root(o, top);
    yyjson_mut_val *err = yyjson_mut_obj_add_obj(o, top, "error");
    // yyjson refuses text that is not UTF-8; FFmpeg's reasons and ours are ASCII
    yyjson_mut_obj_add_strncpy(o, err, "message", message.data(), message.size());
    yyjson_mut_obj_add_str(o, err, "type", status >= 500 ? "server_error" : "invalid_request_error");
    if (param) yyjson_mut_obj_add_str(o, err, "param", param);
    else yyjson_mut_obj_add_null(o, err, "param");
    if (code) yyjson_mut_obj_add_str(o, err, "code", code);
    else yyjson_mut_obj_add_null(o, err, "code");
    a.body = write_json(o);
    yyjson_mut_doc_free(o);
    if (a.body.empty()) a.body = "{\"error\":{\"message\":\"error\",\"type\":\"server_error\",\"param\":null,\"code\":null}}";
    return a;
}

answer health_answer()
{
    answer a;
    a.content_type = "application/json";
    a.body = "{\"status\":\"ok\"}";
    return a;
}

answer models_answer(const server_config &cfg)
{
    answer a;
    a.content_type = "application/json";
    yyjson_mut_doc *o = yyjson_mut_doc_new(nullptr);
    yyjson_mut_val *top = yyjson_mut_obj(o);
    yyjson_mut_doc_set_root(o, top);
    yyjson_mut_obj_add_str(o, top, "object", "list");
    yyjson_mut_val *list = yyjson_mut_obj_add_arr(o, top, "data");
    yyjson_mut_val *m = yyjson_mut_arr_add_obj(o, list);
    yyjson_mut_obj_add_strncpy(o, m, "id", cfg.model_id.data(), cfg.model_id.size());
    yyjson_mut_obj_add_str(o, m, "object", "model");
    yyjson_mut_obj_add_int(o, m, "created", cfg.model_created);
    yyjson_mut_obj_add_str(o, m, "owned_by", "quillon");
    a.body = write_json(o);
    yyjson_mut_doc_free(o);
    return a;
}
