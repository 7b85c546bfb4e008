/*
 * quillon — command-line front end to libquillon.
 *
 * The library hands back one JSON document per transcription; this tool either
 * prints it untouched or reads it back to render plain text, SubRip or WebVTT.
 */
#include <limits.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "quillon.h"

/* The default model lives beside the tool's own installation, so a tree that is moved
 * or installed under any prefix keeps working: BINDIR/../share/quillon/. */
#define DEFAULT_MODEL_FROM_BINDIR "../share/quillon/ggml-quillon-digits.bin"

static char default_model[PATH_MAX + sizeof DEFAULT_MODEL_FROM_BINDIR];

static const char *default_model_path(void)
{
    char exe[PATH_MAX];
    ssize_t n;
    char *slash;
    if (default_model[0]) return default_model;
    n = readlink("/proc/self/exe", exe, sizeof exe - 1);
    if (n <= 0 || n >= (ssize_t)sizeof exe - 1) return DEFAULT_MODEL_FROM_BINDIR + 3;
    exe[n] = '\0';
    slash = strrchr(exe, '/');
    slash[1] = '\0';
    snprintf(default_model, sizeof default_model, "%s%s", exe, DEFAULT_MODEL_FROM_BINDIR);
    return default_model;
}

/* ------------------------------------------------------------------------- */
/* Minimal JSON reader.                                                       */
/* ------------------------------------------------------------------------- */

enum jtype { J_NULL, J_BOOL, J_INT, J_STRING, J_ARRAY, J_OBJECT };

struct jvalue;

struct jmember {
    char *key;
    size_t key_len;
    struct jvalue *value;
};

struct jvalue {
    enum jtype type;
    long long integer;  /* J_INT, and J_BOOL as 0/1 */
    char *str;          /* J_STRING: NUL-terminated, but may hold NULs from \u0000 */
    size_t str_len;
    struct jvalue **items; /* J_ARRAY */
    struct jmember *members; /* J_OBJECT */
    size_t count;
};

struct jparser {
    const char *p;
    const char *end;
    int depth;
    const char *error; /* first failure wins; later ones would only obscure it */
};

/* The library never nests deeper than three levels; the cap only guards the stack. */
#define J_MAX_DEPTH 64

static void jfree(struct jvalue *v)
{
    size_t i;
    if (!v) return;
    if (v->type == J_STRING) free(v->str);
    if (v->type == J_ARRAY) {
        for (i = 0; i < v->count; i++) jfree(v->items[i]);
        free(v->items);
    }
    if (v->type == J_OBJECT) {
        for (i = 0; i < v->count; i++) {
            free(v->members[i].key);
            jfree(v->members[i].value);
        }
        free(v->members);
    }
    free(v);
}

static void jfail(struct jparser *ps, const char *msg)
{
    if (!ps->error) ps->error = msg;
}

static void jskip_ws(struct jparser *ps)
{
    while (ps->p < ps->end &&
           (*ps->p == ' ' || *ps->p == '\t' || *ps->p == '\n' || *ps->p == '\r'))
        ps->p++;
}

struct jbuf {
    char *data;
    size_t len;
    size_t cap;
};

static int jbuf_put(struct jbuf *b, const char *src, size_t n)
{
    if (b->len + n + 1 > b->cap) {
        size_t cap = b->cap ? b->cap : 32;
        char *nd;
        while (cap < b->len + n + 1) {
            if (cap > SIZE_MAX / 2) return -1;
            cap *= 2;
        }
        nd = realloc(b->data, cap);
        if (!nd) return -1;
        b->data = nd;
        b->cap = cap;
    }
    memcpy(b->data + b->len, src, n);
    b->len += n;
    b->data[b->len] = '\0';
    return 0;
}

static int jbuf_put_utf8(struct jbuf *b, uint32_t cp)
{
    char out[4];
    size_t n;
    if (cp < 0x80) {
        out[0] = (char)cp;
        n = 1;
    } else if (cp < 0x800) {
        out[0] = (char)(0xC0 | (cp >> 6));
        out[1] = (char)(0x80 | (cp & 0x3F));
        n = 2;
    } else if (cp < 0x10000) {
        out[0] = (char)(0xE0 | (cp >> 12));
        out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[2] = (char)(0x80 | (cp & 0x3F));
        n = 3;
    } else {
        out[0] = (char)(0xF0 | (cp >> 18));
        out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
        out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
        out[3] = (char)(0x80 | (cp & 0x3F));
        n = 4;
    }
    return jbuf_put(b, out, n);
}

static int jhex4(struct jparser *ps, uint32_t *out)
{
    uint32_t v = 0;
    int i;
    if (ps->end - ps->p < 4) return -1;
    for (i = 0; i < 4; i++) {
        char c = ps->p[i];
        v <<= 4;
        if (c >= '0' && c <= '9') v |= (uint32_t)(c - '0');
        else if (c >= 'a' && c <= 'f') v |= (uint32_t)(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') v |= (uint32_t)(c - 'A' + 10);
        else return -1;
    }
    ps->p += 4;
    *out = v;
    return 0;
}

/* Length of one well-formed UTF-8 sequence at s, or 0; overlongs and surrogates are
 * refused so that what we print is never worse than what the library promised. */
static size_t utf8_seq_len(const unsigned char *s, size_t avail)
{
    unsigned char c = s[0];
    if (c < 0x80) return 1;
    if (c >= 0xC2 && c <= 0xDF) {
        if (avail < 2 || (s[1] & 0xC0) != 0x80) return 0;
        return 2;
    }
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80) return 0;
        if (c == 0xE0 && s[1] < 0xA0) return 0;
        if (c == 0xED && s[1] >= 0xA0) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4 || (s[1] & 0xC0) != 0x80 || (s[2] & 0xC0) != 0x80 ||
            (s[3] & 0xC0) != 0x80)
            return 0;
        if (c == 0xF0 && s[1] < 0x90) return 0;
        if (c == 0xF4 && s[1] >= 0x90) return 0;
        return 4;
    }
    return 0;
}

/* Expects ps->p just past the opening quote. */
static char *jparse_string_raw(struct jparser *ps, size_t *len_out)
{
    struct jbuf b = {NULL, 0, 0};
    if (jbuf_put(&b, "", 0) != 0) goto oom;
    while (ps->p < ps->end) {
        unsigned char c = (unsigned char)*ps->p;
        if (c == '"') {
            ps->p++;
            *len_out = b.len;
            return b.data;
        }
        if (c < 0x20) {
            jfail(ps, "control character in string");
            goto fail;
        }
        if (c != '\\') {
            size_t n = utf8_seq_len((const unsigned char *)ps->p, (size_t)(ps->end - ps->p));
            if (n == 0) {
                jfail(ps, "invalid UTF-8 in string");
                goto fail;
            }
            if (jbuf_put(&b, ps->p, n) != 0) goto oom;
            ps->p += n;
            continue;
        }
        ps->p++;
        if (ps->p >= ps->end) break;
        c = (unsigned char)*ps->p++;
        {
            char ch;
            uint32_t cp;
            switch (c) {
            case '"': ch = '"'; break;
            case '\\': ch = '\\'; break;
            case '/': ch = '/'; break;
            case 'b': ch = '\b'; break;
            case 'f': ch = '\f'; break;
            case 'n': ch = '\n'; break;
            case 'r': ch = '\r'; break;
            case 't': ch = '\t'; break;
            case 'u':
                if (jhex4(ps, &cp) != 0) {
                    jfail(ps, "bad \\u escape");
                    goto fail;
                }
                if (cp >= 0xDC00 && cp <= 0xDFFF) {
                    jfail(ps, "unpaired low surrogate");
                    goto fail;
                }
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    uint32_t lo;
                    if (ps->end - ps->p < 2 || ps->p[0] != '\\' || ps->p[1] != 'u') {
                        jfail(ps, "unpaired high surrogate");
                        goto fail;
                    }
                    ps->p += 2;
                    if (jhex4(ps, &lo) != 0) {
                        jfail(ps, "bad \\u escape");
                        goto fail;
                    }
                    if (lo < 0xDC00 || lo > 0xDFFF) {
                        jfail(ps, "unpaired high surrogate");
                        goto fail;
                    }
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                }
                if (jbuf_put_utf8(&b, cp) != 0) goto oom;
                continue;
            default:
                jfail(ps, "bad escape in string");
                goto fail;
            }
            if (jbuf_put(&b, &ch, 1) != 0) goto oom;
        }
    }
    jfail(ps, "unterminated string");
    goto fail;
oom:
    jfail(ps, "out of memory");
fail:
    free(b.data);
    return NULL;
}

static struct jvalue *jnew(enum jtype t)
{
    struct jvalue *v = calloc(1, sizeof *v);
    if (v) v->type = t;
    return v;
}

static struct jvalue *jparse_value(struct jparser *ps);

static struct jvalue *jparse_array(struct jparser *ps)
{
    struct jvalue *v = jnew(J_ARRAY);
    size_t cap = 0;
    if (!v) {
        jfail(ps, "out of memory");
        return NULL;
    }
    ps->p++;
    jskip_ws(ps);
    if (ps->p < ps->end && *ps->p == ']') {
        ps->p++;
        return v;
    }
    for (;;) {
        struct jvalue *item = jparse_value(ps);
        if (!item) goto fail;
        if (v->count == cap) {
            size_t ncap = cap ? cap * 2 : 4;
            struct jvalue **ni = realloc(v->items, ncap * sizeof *ni);
            if (!ni) {
                jfree(item);
                jfail(ps, "out of memory");
                goto fail;
            }
            v->items = ni;
            cap = ncap;
        }
        v->items[v->count++] = item;
        jskip_ws(ps);
        if (ps->p < ps->end && *ps->p == ',') {
            ps->p++;
            continue;
        }
        if (ps->p < ps->end && *ps->p == ']') {
            ps->p++;
            return v;
        }
        jfail(ps, "expected ',' or ']'");
        goto fail;
    }
fail:
    jfree(v);
    return NULL;
}

static struct jvalue *jparse_object(struct jparser *ps)
{
    struct jvalue *v = jnew(J_OBJECT);
    size_t cap = 0;
    if (!v) {
        jfail(ps, "out of memory");
        return NULL;
    }
    ps->p++;
    jskip_ws(ps);
    if (ps->p < ps->end && *ps->p == '}') {
        ps->p++;
        return v;
    }
    for (;;) {
        char *key;
        size_t key_len;
        struct jvalue *val;
        jskip_ws(ps);
        if (ps->p >= ps->end || *ps->p != '"') {
            jfail(ps, "expected a string key");
            goto fail;
        }
        ps->p++;
        key = jparse_string_raw(ps, &key_len);
        if (!key) goto fail;
        jskip_ws(ps);
        if (ps->p >= ps->end || *ps->p != ':') {
            free(key);
            jfail(ps, "expected ':'");
            goto fail;
        }
        ps->p++;
        val = jparse_value(ps);
        if (!val) {
            free(key);
            goto fail;
        }
        if (v->count == cap) {
            size_t ncap = cap ? cap * 2 : 4;
            struct jmember *nm = realloc(v->members, ncap * sizeof *nm);
            if (!nm) {
                free(key);
                jfree(val);
                jfail(ps, "out of memory");
                goto fail;
            }
            v->members = nm;
            cap = ncap;
        }
        v->members[v->count].key = key;
        v->members[v->count].key_len = key_len;
        v->members[v->count].value = val;
        v->count++;
        jskip_ws(ps);
        if (ps->p < ps->end && *ps->p == ',') {
            ps->p++;
            continue;
        }
        if (ps->p < ps->end && *ps->p == '}') {
            ps->p++;
            return v;
        }
        jfail(ps, "expected ',' or '}'");
        goto fail;
    }
fail:
    jfree(v);
    return NULL;
}

static struct jvalue *jparse_integer(struct jparser *ps)
{
    struct jvalue *v;
    int neg = 0;
    unsigned long long mag = 0;
    const unsigned long long limit = (unsigned long long)INT64_MAX;
    const char *start;
    if (*ps->p == '-') {
        neg = 1;
        ps->p++;
    }
    start = ps->p;
    while (ps->p < ps->end && *ps->p >= '0' && *ps->p <= '9') {
        unsigned d = (unsigned)(*ps->p - '0');
        if (mag > (limit - d) / 10) {
            jfail(ps, "integer out of range");
            return NULL;
        }
        mag = mag * 10 + d;
        ps->p++;
    }
    if (ps->p == start) {
        jfail(ps, "expected a digit");
        return NULL;
    }
    if (*start == '0' && ps->p - start > 1) {
        jfail(ps, "leading zero in number");
        return NULL;
    }
    if (ps->p < ps->end && (*ps->p == '.' || *ps->p == 'e' || *ps->p == 'E')) {
        jfail(ps, "only integers are expected");
        return NULL;
    }
    v = jnew(J_INT);
    if (!v) {
        jfail(ps, "out of memory");
        return NULL;
    }
    v->integer = neg ? -(long long)mag : (long long)mag;
    return v;
}

static int jliteral(struct jparser *ps, const char *word)
{
    size_t n = strlen(word);
    if ((size_t)(ps->end - ps->p) < n || memcmp(ps->p, word, n) != 0) return 0;
    ps->p += n;
    return 1;
}

static struct jvalue *jparse_value(struct jparser *ps)
{
    struct jvalue *v = NULL;
    jskip_ws(ps);
    if (ps->p >= ps->end) {
        jfail(ps, "unexpected end of document");
        return NULL;
    }
    if (++ps->depth > J_MAX_DEPTH) {
        jfail(ps, "nested too deeply");
        return NULL;
    }
    switch (*ps->p) {
    case '{': v = jparse_object(ps); break;
    case '[': v = jparse_array(ps); break;
    case '"': {
        size_t len;
        char *s;
        ps->p++;
        s = jparse_string_raw(ps, &len);
        if (!s) break;
        v = jnew(J_STRING);
        if (!v) {
            free(s);
            jfail(ps, "out of memory");
            break;
        }
        v->str = s;
        v->str_len = len;
        break;
    }
    default:
        if (*ps->p == '-' || (*ps->p >= '0' && *ps->p <= '9')) {
            v = jparse_integer(ps);
        } else if (jliteral(ps, "true") || jliteral(ps, "false")) {
            v = jnew(J_BOOL);
            if (v) v->integer = ps->p[-4] == 't';
            else jfail(ps, "out of memory");
        } else if (jliteral(ps, "null")) {
            v = jnew(J_NULL);
            if (!v) jfail(ps, "out of memory");
        } else {
            jfail(ps, "unexpected character");
        }
    }
    ps->depth--;
    return v;
}

static struct jvalue *jparse_document(const char *text, const char **error)
{
    struct jparser ps;
    struct jvalue *v;
    ps.p = text;
    ps.end = text + strlen(text);
    ps.depth = 0;
    ps.error = NULL;
    v = jparse_value(&ps);
    if (v) {
        jskip_ws(&ps);
        if (ps.p != ps.end) {
            jfail(&ps, "trailing characters after document");
            jfree(v);
            v = NULL;
        }
    }
    if (!v) *error = ps.error ? ps.error : "unreadable document";
    return v;
}

static const struct jvalue *jget(const struct jvalue *obj, const char *key)
{
    size_t i, n = strlen(key);
    if (!obj || obj->type != J_OBJECT) return NULL;
    for (i = 0; i < obj->count; i++)
        if (obj->members[i].key_len == n && memcmp(obj->members[i].key, key, n) == 0)
            return obj->members[i].value;
    return NULL;
}

/* ------------------------------------------------------------------------- */
/* Output formats.                                                            */
/* ------------------------------------------------------------------------- */

enum format { F_JSON, F_TEXT, F_SRT, F_VTT };

static int is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

static void put_trimmed(const char *s, size_t len, int trim_end)
{
    size_t a = 0, b = len;
    while (a < b && is_space(s[a])) a++;
    while (trim_end && b > a && is_space(s[b - 1])) b--;
    fwrite(s + a, 1, b - a, stdout);
}

/* Cue times can run past 99 hours; the hour field then simply widens. */
static void put_time(long long units, char sep)
{
    long long ms = units * 10;
    printf("%02lld:%02lld:%02lld%c%03lld", ms / 3600000, ms / 60000 % 60, ms / 1000 % 60, sep,
           ms % 1000);
}

/* Caps times so that the millisecond product cannot overflow. */
#define MAX_TIME_UNITS (INT64_MAX / 10)

static int check_segments(const struct jvalue *segs, const char **why)
{
    size_t i;
    if (!segs || segs->type != J_ARRAY) {
        *why = "result document has no \"segments\" array";
        return -1;
    }
    for (i = 0; i < segs->count; i++) {
        const struct jvalue *t0 = jget(segs->items[i], "t0_ms");
        const struct jvalue *t1 = jget(segs->items[i], "t1_ms");
        const struct jvalue *tx = jget(segs->items[i], "text");
        if (!t0 || t0->type != J_INT || !t1 || t1->type != J_INT || !tx ||
            tx->type != J_STRING) {
            *why = "result document has a malformed segment";
            return -1;
        }
        if (t0->integer < 0 || t1->integer < 0 || t0->integer > MAX_TIME_UNITS ||
            t1->integer > MAX_TIME_UNITS) {
            *why = "result document has a segment time out of range";
            return -1;
        }
    }
    return 0;
}

static int render(const char *doc, enum format fmt)
{
    const char *why = NULL;
    struct jvalue *root = jparse_document(doc, &why);
    const struct jvalue *err, *full, *segs;
    size_t i;
    int rc = 1;

    if (!root) {
        fprintf(stderr, "quillon: malformed result document: %s\n", why);
        return 1;
    }
    if (root->type != J_OBJECT) {
        fprintf(stderr, "quillon: malformed result document: not an object\n");
        goto done;
    }
    err = jget(root, "error");
    if (err) {
        if (err->type != J_STRING) {
            fprintf(stderr, "quillon: malformed result document: \"error\" is not a string\n");
            goto done;
        }
        fputs("quillon: ", stderr);
        fwrite(err->str, 1, err->str_len, stderr);
        fputc('\n', stderr);
        goto done;
    }
    full = jget(root, "text_full");
    segs = jget(root, "segments");
    if (!full || full->type != J_STRING) {
        fprintf(stderr, "quillon: malformed result document: no \"text_full\" string\n");
        goto done;
    }
    if (check_segments(segs, &why) != 0) {
        fprintf(stderr, "quillon: malformed result document: %s\n", why);
        goto done;
    }

    switch (fmt) {
    case F_JSON:
        fputs(doc, stdout);
        fputc('\n', stdout);
        break;
    case F_TEXT:
        put_trimmed(full->str, full->str_len, 0);
        fputc('\n', stdout);
        break;
    case F_SRT:
    case F_VTT:
        if (fmt == F_VTT) fputs("WEBVTT\n\n", stdout);
        for (i = 0; i < segs->count; i++) {
            const struct jvalue *s = segs->items[i];
            const struct jvalue *tx = jget(s, "text");
            if (fmt == F_SRT) printf("%zu\n", i + 1);
            put_time(jget(s, "t0_ms")->integer, fmt == F_SRT ? ',' : '.');
            fputs(" --> ", stdout);
            put_time(jget(s, "t1_ms")->integer, fmt == F_SRT ? ',' : '.');
            fputc('\n', stdout);
            put_trimmed(tx->str, tx->str_len, 1);
            fputs("\n\n", stdout);
        }
        break;
    }
    if (fflush(stdout) != 0 || ferror(stdout)) {
        fprintf(stderr, "quillon: cannot write output\n");
        goto done;
    }
    rc = 0;
done:
    jfree(root);
    return rc;
}

/* ------------------------------------------------------------------------- */
/* Command line.                                                              */
/* ------------------------------------------------------------------------- */

static void usage(FILE *out)
{
    fprintf(out,
            "usage: quillon [--model PATH] [--language CODE] [--translate]\n"
            "               [--format json|text|srt|vtt] FILE.wav\n"
            "       quillon --help | --version\n"
            "\n"
            "  --model PATH     whisper.cpp model (default: $QUILLON_MODEL, else %s)\n"
            "  --language CODE  spoken language, e.g. en, or auto (default: auto)\n"
            "  --translate      translate the speech into English\n"
            "  --format FMT     json (default), text, srt or vtt\n",
            default_model_path());
}

static int usage_error(const char *msg, const char *arg)
{
    fprintf(stderr, "quillon: %s%s%s\n", msg, arg ? ": " : "", arg ? arg : "");
    usage(stderr);
    return 2;
}

/* Accepts both "--opt VALUE" and "--opt=VALUE". */
static int take_value(int argc, char **argv, int *i, const char *name, const char **out)
{
    size_t n = strlen(name);
    const char *a = argv[*i];
    if (strncmp(a, name, n) != 0) return 0;
    if (a[n] == '=') {
        *out = a + n + 1;
        return 1;
    }
    if (a[n] != '\0') return 0;
    if (*i + 1 >= argc) return -1;
    *out = argv[++*i];
    return 1;
}

int main(int argc, char **argv)
{
    const char *model = getenv("QUILLON_MODEL");
    const char *language = "auto";
    const char *format_name = "json";
    const char *file = NULL;
    const char *crafted;
    enum format fmt;
    int translate = 0;
    int only_files = 0;
    int default_model_used = 0;
    int i, rc;
    char *doc;

    if (!model || !*model) {
        model = default_model_path();
        default_model_used = 1;
    }

    for (i = 1; i < argc; i++) {
        const char *a = argv[i];
        int r;
        if (!only_files && strcmp(a, "--") == 0) {
            only_files = 1;
            continue;
        }
        if (!only_files && a[0] == '-' && a[1] != '\0') {
            if (strcmp(a, "--help") == 0 || strcmp(a, "-h") == 0) {
                usage(stdout);
                return 0;
            }
            if (strcmp(a, "--version") == 0) {
                printf("quillon %s\n", quillon_version());
                return 0;
            }
            if (strcmp(a, "--translate") == 0) {
                translate = 1;
                continue;
            }
            if ((r = take_value(argc, argv, &i, "--model", &model)) > 0) {
                default_model_used = 0;
                continue;
            }
            if (r < 0 ||
                (r = take_value(argc, argv, &i, "--language", &language)) != 0 ||
                (r = take_value(argc, argv, &i, "--format", &format_name)) != 0) {
                if (r < 0) return usage_error("option needs a value", a);
                continue;
            }
            return usage_error("unknown option", a);
        }
        if (file) return usage_error("more than one input file", a);
        file = a;
    }

    if (strcmp(format_name, "json") == 0) fmt = F_JSON;
    else if (strcmp(format_name, "text") == 0) fmt = F_TEXT;
    else if (strcmp(format_name, "srt") == 0) fmt = F_SRT;
    else if (strcmp(format_name, "vtt") == 0) fmt = F_VTT;
    else return usage_error("unknown format", format_name);

    /* Lets tests drive the renderers with hand-made documents, no model needed. */
    crafted = getenv("QUILLON_CLI_DOCUMENT");
    if (crafted) return render(crafted, fmt);

    if (!file) return usage_error("no input file", NULL);

    if (quillon_load(model) != 0) {
        fprintf(stderr, "quillon: %s\n", quillon_last_error());
        if (default_model_used)
            fprintf(stderr, "quillon: that is the default model, expected beside the tool's installation; "
                            "choose one with --model PATH or QUILLON_MODEL\n");
        quillon_unload();
        return 1;
    }
    doc = quillon_transcribe_file(file, language, translate);
    if (!doc) {
        fprintf(stderr, "quillon: %s\n", quillon_last_error());
        quillon_unload();
        return 1;
    }
    rc = render(doc, fmt);
    quillon_free_string(doc);
    quillon_unload();
    return rc;
}
