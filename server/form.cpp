// The form of a transcription request: its parts, as libmicrohttpd's post processor hands
// them over, and what its fields ask of the job.
//
// The post processor gives a part's value in pieces, each with its offset in the value,
// and the first of them may be empty (offset 0, no bytes) when the part's head ended a
// read. So a piece starts a new part only when it belongs to another name than the piece
// before, or its offset is 0 where the piece before ended past 0; a part counts once
// however many pieces it came in. (An empty part followed by one of the same name is therefore seen as one.)
#include <algorithm>
#include <cctype>
#include <cstring>

#include "server.h"

namespace {

// Fields past this size are cut: no form field of the API is longer than a prompt.
constexpr size_t max_field_bytes = 64 * 1024;
// OpenAI's form has a dozen fields, some of them repeated; a form of thousands is an attack.
constexpr int max_form_parts = 64;

// The parameters whose values the server reads; the others' (model, prompt, temperature,
// the speaker lists) are taken and dropped, so that many of them cost no memory.
const char *const read_parameters[] = {"response_format", "language", "stream", "timestamp_granularities",
                                       "include", "chunking_strategy"};

// Parameters a client may send several of, under "name[]" as OpenAI's clients write them
// or under the bare name.
const char *const list_parameters[] = {"timestamp_granularities", "include", "known_speaker_names",
                                       "known_speaker_references"};

// The name without OpenAI's "[]" for a list, and whether it names a list.
std::string parameter_of(const std::string &name, bool &is_list)
{
    is_list = name.size() > 2 && name.compare(name.size() - 2, 2, "[]") == 0;
    std::string bare = is_list ? name.substr(0, name.size() - 2) : name;
    for (const char *p : list_parameters)
        if (bare == p) is_list = true;
    return bare;
}

bool refuse(upload_form &f, answer a)
{
    if (!f.refused) f.refusal = std::move(a);
    f.refused = true;
    return false;
}

bool starts_part(const upload_form &f, const char *name, const char *filename, uint64_t off)
{
    if (!f.pieces || f.last_name != name || f.last_filename != (filename ? filename : "")) return true;
    return off == 0 && f.last_end > 0;
}

bool is_read(const std::string &parameter)
{
    for (const char *p : read_parameters)
        if (parameter == p) return true;
    return false;
}

// A new part named `name`: refused when the form may not have it (again).
bool open_part(upload_form &f, const std::string &name)
{
    if (++f.parts > max_form_parts)
        return refuse(f, error_answer(400, "the form has more than " + std::to_string(max_form_parts) + " fields",
                                      nullptr, "too_many_fields"));
    if (name == "file") {
        if (++f.files > 1)
            return refuse(f, error_answer(400, "one file per request: the form has several 'file' fields", "file",
                                          nullptr));
        return true;
    }
    bool is_list;
    std::string parameter = parameter_of(name, is_list);
    std::vector<std::string> &values = f.fields[parameter];
    if (!values.empty() && !is_list)
        return refuse(f, error_answer(400, "the form has several '" + printable(parameter) +
                                               "' fields: send each parameter once",
                                      parameter.c_str(), "duplicate_parameter"));
    values.emplace_back();
    f.current = is_read(parameter) ? &values.back() : nullptr;
    return true;
}

std::string lower(std::string s)
{
    for (char &ch : s) ch = (char)tolower((unsigned char)ch);
    return s;
}

const std::vector<std::string> *values_of(const upload_form &f, const char *parameter)
{
    auto it = f.fields.find(parameter);
    return it == f.fields.end() ? nullptr : &it->second;
}

std::string single(const upload_form &f, const char *parameter)
{
    const std::vector<std::string> *v = values_of(f, parameter);
    return v && !v->empty() ? v->front() : std::string();
}

answer unsupported(const char *parameter, const std::string &message)
{
    return error_answer(400, message, parameter, "unsupported_value");
}

// Language codes and names are short runs of letters ("en", "english", "auto").
bool plausible_language(const std::string &s)
{
    if (s.empty() || s.size() > 32) return false;
    for (unsigned char ch : s)
        if (!isalpha(ch)) return false;
    return true;
}

// OpenAI's parameters that would change the answer in ways the server cannot give: each
// is refused by name rather than ignored, so that a client does not take a plain answer
// for the one it asked for. prompt, temperature, model and the speaker lists only steer
// or name, so they are taken and ignored.
bool refuse_unsupported(const upload_form &f, answer &out)
{
    std::string stream = lower(single(f, "stream"));
    if (stream == "true" || stream == "1") {
        out = unsupported("stream", "stream=true is not supported: the server sends the whole answer at once");
        return true;
    }
    if (!stream.empty() && stream != "false" && stream != "0") {
        out = error_answer(400, "stream must be true or false, not '" + printable(stream) + "'", "stream",
                           "invalid_value");
        return true;
    }
    if (const std::vector<std::string> *g = values_of(f, "timestamp_granularities")) {
        for (const std::string &v : *g) {
            if (v == "segment") continue;
            out = v == "word" ? unsupported("timestamp_granularities",
                                            "timestamp_granularities 'word' is not supported: segments only")
                              : error_answer(400, "timestamp_granularities must be 'segment' or 'word', not '" +
                                                      printable(v) + "'",
                                             "timestamp_granularities", "invalid_value");
            return true;
        }
    }
    if (const std::vector<std::string> *inc = values_of(f, "include")) {
        if (!inc->empty()) {
            out = unsupported("include", "include '" + printable(inc->front()) +
                                             "' is not supported: the answer has no log probabilities");
            return true;
        }
    }
    std::string chunking = single(f, "chunking_strategy");
    if (!chunking.empty() && chunking != "auto") {
        out = unsupported("chunking_strategy",
                          "chunking_strategy must be 'auto': the server chooses the audio's windows itself");
        return true;
    }
    return false;
}

}  // namespace

bool form_take(upload_form &f, const char *name, const char *filename, const char *data, uint64_t off, size_t size)
{
    if (f.refused) return false;
    if (!name || !*name)
        return refuse(f, error_answer(400, "a part of the form has no name: each needs "
                                           "'Content-Disposition: form-data; name=\"...\"'",
                                      nullptr, "invalid_multipart"));
    bool first = starts_part(f, name, filename, off);
    f.pieces++;
    f.last_name = name;
    f.last_filename = filename ? filename : "";
    f.last_end = off + size;
    if (first && !open_part(f, name)) return false;
    if (!strcmp(name, "file")) {
        // past the budget, the rest of the body is read and dropped, and answered with 503
        if (!f.over_budget && !f.file.append(data, size)) {
            f.over_budget = true;
            f.file.release();
        }
        return true;
    }
    if (!f.current) return true;
    std::string &value = *f.current;
    if (value.size() < max_field_bytes) value.append(data, std::min(size, max_field_bytes - value.size()));
    return true;
}

bool form_to_job(upload_form &f, job_request &job, answer &out)
{
    if (f.files == 0) {
        out = error_answer(400, "no file: the form needs a 'file' field", "file", nullptr);
        return false;
    }
    if (f.file.empty()) {
        out = error_answer(400, "the uploaded file is empty", "file", nullptr);
        return false;
    }
    std::string format = single(f, "response_format");
    int fmt = format.empty() ? ANSWER_JSON : answer_format_from_name(format);
    if (fmt < 0) {
        out = error_answer(400, "response_format must be json, text, srt, vtt or verbose_json, not '" +
                                    printable(format) + "'",
                           "response_format", nullptr);
        return false;
    }
    std::string language = single(f, "language");
    if (!language.empty() && !plausible_language(language)) {
        out = error_answer(400, "language must be a code such as 'en', not '" + printable(language) + "'",
                           "language", "unsupported_language");
        return false;
    }
    if (refuse_unsupported(f, out)) return false;
    job.format = (answer_format)fmt;
    job.language = language;
    job.upload = std::move(f.file);
    return true;
}
