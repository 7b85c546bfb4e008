// The documents the library returns: a result, built from the transcription's segments,
// and {"error":...}. Both are written by yyjson, which refuses invalid UTF-8, so text the
// speech library cut inside a character is repaired first (src/common/utf8.c).

#include "quillon_internal.h"

#include <yyjson.h>

#include <cstdlib>
#include <cstring>

static char *write_document(yyjson_mut_doc *doc) {
    // No flags: compact, raw UTF-8, and a refusal to write invalid UTF-8. A null
    // allocator means malloc/realloc, which quillon_free_string's free() matches.
    char *text = yyjson_mut_write_opts(doc, YYJSON_WRITE_NOFLAG, nullptr, nullptr, nullptr);
    yyjson_mut_doc_free(doc);
    return text;
}

// A new document whose root is an empty object, or null when out of memory.
static yyjson_mut_doc *new_object_document(yyjson_mut_val **root) {
    yyjson_mut_doc *doc = yyjson_mut_doc_new(nullptr);
    if (!doc) return nullptr;
    *root = yyjson_mut_obj(doc);
    if (!*root) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    yyjson_mut_doc_set_root(doc, *root);
    return doc;
}

char *json_result_error(const char *msg) {
    yyjson_mut_val *root;
    yyjson_mut_doc *doc = new_object_document(&root);
    if (!doc) return nullptr;
    yyjson_mut_obj_add_strcpy(doc, root, "error", msg);
    return write_document(doc);
}

// Adds a string member, first repairing text that is not valid UTF-8: whisper.cpp cuts
// text into byte-level tokens, so a segment may begin or end inside a character, and
// one such cut must not cost the caller the whole transcription.
static void add_text_repaired(yyjson_mut_doc *doc, yyjson_mut_val *obj, const char *key,
                              const char *text, size_t len) {
    if (utf8_valid(text, len)) {
        yyjson_mut_obj_add_strncpy(doc, obj, key, text, len);
        return;
    }
    size_t fixed_len = 0;
    char *fixed = repair_utf8(text, len, &fixed_len);
    if (fixed) yyjson_mut_obj_add_strncpy(doc, obj, key, fixed, fixed_len);
    free(fixed);
}

char *json_result_document(const char *language, const segment_source *src) {
    yyjson_mut_val *root;
    yyjson_mut_doc *doc = new_object_document(&root);
    if (!doc) return nullptr;
    yyjson_mut_obj_add_strcpy(doc, root, "language", language);
    yyjson_mut_val *segments = yyjson_mut_arr(doc);

    size_t total = 0;
    for (int i = 0; i < src->n; i++) {
        const char *text = src->text(src->ctx, i);
        if (text) total += strlen(text);
    }
    char *full = static_cast<char *>(malloc(total + 1));
    if (!full) {
        yyjson_mut_doc_free(doc);
        return nullptr;
    }
    size_t used = 0;
    full[0] = '\0';

    for (int i = 0; i < src->n; i++) {
        const char *text = src->text(src->ctx, i);
        if (!text) continue;
        size_t len = strlen(text);
        // bounded by the first pass's total, should a source change between the passes
        if (len > total - used) len = total - used;
        memcpy(full + used, text, len);
        used += len;
        full[used] = '\0';
        yyjson_mut_val *seg = yyjson_mut_arr_add_obj(doc, segments);
        if (!seg) continue;
        yyjson_mut_obj_add_int(doc, seg, "t0_ms", src->t0(src->ctx, i));
        yyjson_mut_obj_add_int(doc, seg, "t1_ms", src->t1(src->ctx, i));
        add_text_repaired(doc, seg, "text", text, strlen(text));
    }

    while (used > 0 && (full[used - 1] == ' ' || full[used - 1] == '\n')) full[--used] = '\0';
    add_text_repaired(doc, root, "text_full", full, used);
    free(full);
    if (segments) yyjson_mut_obj_add_val(doc, root, "segments", segments);
    return write_document(doc);
}
