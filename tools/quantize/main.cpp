// quillon-quantize: writes a whisper.cpp model (f32 or f16) with its weight matrices in
// one of ggml's quantised types, as whisper.cpp's own quantize tool does, with ggml's own
// quantisers, and with every refusal said in words and nothing half-written left behind.
// quillon-models runs it to make the quantised models it names (tiny-q8_0, base-q5_1, ...).
//
// The stages, one file each under tools/quantize/: types.cpp (the ten types), model.cpp
// (the file read, checked and rewritten record by record), rows.cpp (ggml's quantiser on
// several threads, shared with the tests' make_model), output.cpp (the temporary file and
// its rename).

#include "quantize.h"

#include <sched.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

using namespace quantize;

namespace {

const int k_usage_error = 2;

void usage(FILE * f) {
    std::fprintf(f,
        "usage: quillon-quantize INPUT OUTPUT TYPE [--threads N]\n"
        "Writes the whisper.cpp model INPUT (f32 or f16) to OUTPUT with its weight matrices in TYPE:\n"
        "  q4_0 q4_1 q5_0 q5_1 q8_0   blocks of 32 values: any whisper model\n"
        "  q2_k q3_k q4_k q5_k q6_k   blocks of 256 values: rows 256 wide or a multiple (base and\n"
        "                             larger; not tiny, whose rows are 384 wide)\n"
        "  --threads N                quantizing threads (default: one per processor it may use)\n"
        "OUTPUT appears only when it is complete. Exit status: 0 done, 1 refused or failed, 2 usage.\n");
}

int usage_error(const std::string & message) {
    std::fprintf(stderr, "quillon-quantize: %s\n", message.c_str());
    usage(stderr);
    return k_usage_error;
}

// the processors this process may run on, which taskset or a container may limit
int default_threads() {
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0 && CPU_COUNT(&set) > 0) {
        return CPU_COUNT(&set);
    }
    return (int) std::max(1u, std::thread::hardware_concurrency());
}

bool parse_threads(const char * s, int & out) {
    char * end = nullptr;
    errno = 0;
    const long v = std::strtol(s, &end, 10);
    if (errno != 0 || end == s || *end != '\0' || v < 1 || v > 1024) {
        return false;
    }
    out = (int) v;
    return true;
}

} // namespace

int main(int argc, char ** argv) {
    std::vector<std::string> operands;
    int threads = default_threads();
    bool options = true;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (!options || a == "-" || a.empty() || a[0] != '-') {
            operands.push_back(a);
        } else if (a == "--") {
            options = false;
        } else if (a == "-h" || a == "--help") {
            usage(stdout);
            return 0;
        } else if (a == "--threads") {
            if (i + 1 >= argc) {
                return usage_error("--threads needs a value");
            }
            if (!parse_threads(argv[++i], threads)) {
                return usage_error(std::string("--threads takes a count from 1 to 1024, not ") + argv[i]);
            }
        } else {
            return usage_error("unknown option " + a);
        }
    }
    if (operands.size() != 3) {
        return usage_error(operands.size() < 3 ? "INPUT, OUTPUT and TYPE are needed" : "too many arguments");
    }
    const target_type * type = find_target_type(operands[2]);
    if (!type) {
        std::fprintf(stderr, "quillon-quantize: unknown type %s; the types are %s\n", operands[2].c_str(),
                     target_type_names().c_str());
        return 1;
    }
    try {
        quantize_model(operands[0], operands[1], *type, threads);
    } catch (const failure & e) {
        std::fprintf(stderr, "quillon-quantize: %s\n", e.what());
        return 1;
    } catch (const std::bad_alloc &) {
        std::fprintf(stderr, "quillon-quantize: out of memory while quantizing %s\n", operands[0].c_str());
        return 1;
    } catch (const std::exception & e) {  // a thread that could not be started, say
        std::fprintf(stderr, "quillon-quantize: %s\n", e.what());
        return 1;
    }
    return 0;
}
