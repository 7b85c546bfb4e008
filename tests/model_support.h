// Helpers of the tests that run the exported functions on the generated models.
#ifndef QUILLON_MODEL_SUPPORT_H
#define QUILLON_MODEL_SUPPORT_H

#include <yyjson.h>

#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "quillon.h"

namespace {

const std::string k_no_model = "no model loaded \xE2\x80\x94 call quillon_load first";

std::string model(const char *name) {
    const char *dir = getenv("QUILLON_TEST_MODELS");
    return std::string(dir ? dir : "models") + "/" + name;
}

// A rising tone with a little noise, deterministic.
std::vector<float> tone(double seconds) {
    std::vector<float> pcm(size_t(seconds * 16000));
    unsigned seed = 7;
    for (size_t i = 0; i < pcm.size(); i++) {
        seed = seed * 1103515245u + 12345u;
        double t = double(i) / 16000;
        pcm[i] = float(0.3 * std::sin(2 * M_PI * (220 + 60 * t) * t) +
                       0.02 * (double(seed >> 16) / 32768.0 - 1.0));
    }
    return pcm;
}

std::string take(char *json) {
    std::string out = json ? json : "<null>";
    quillon_free_string(json);
    return out;
}

std::string transcribe(const std::vector<float> &pcm, const char *language, int translate = 0) {
    return take(quillon_transcribe_pcm(pcm.data(), int(pcm.size()), language, translate));
}

// The value of a top-level string member, or "<absent>".
std::string member(const std::string &json, const char *key) {
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    if (!doc) return "<not json>";
    yyjson_val *v = yyjson_obj_get(yyjson_doc_get_root(doc), key);
    std::string out = yyjson_is_str(v) ? yyjson_get_str(v) : "<absent>";
    yyjson_doc_free(doc);
    return out;
}

bool is_result_document(const std::string &json) {
    yyjson_doc *doc = yyjson_read(json.data(), json.size(), 0);
    if (!doc) return false;
    yyjson_val *root = yyjson_doc_get_root(doc);
    bool ok = yyjson_obj_size(root) == 3 && yyjson_is_str(yyjson_obj_get(root, "language")) &&
              yyjson_is_str(yyjson_obj_get(root, "text_full")) &&
              yyjson_is_arr(yyjson_obj_get(root, "segments"));
    yyjson_val *seg;
    yyjson_arr_iter it = yyjson_arr_iter_with(yyjson_obj_get(root, "segments"));
    while (ok && (seg = yyjson_arr_iter_next(&it))) {
        ok = yyjson_obj_size(seg) == 3 && yyjson_is_int(yyjson_obj_get(seg, "t0_ms")) &&
             yyjson_is_int(yyjson_obj_get(seg, "t1_ms")) && yyjson_is_str(yyjson_obj_get(seg, "text"));
    }
    yyjson_doc_free(doc);
    return ok;
}

std::string error_doc(const std::string &msg) {
    return "{\"error\":\"" + msg + "\"}";
}

} // namespace

#endif
