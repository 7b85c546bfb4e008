// quillon-quantize's internal header: the failure every stage throws, the types it
// writes, the output file and the copy of the model. Not installed.
#pragma once

#include "ggml.h"

#include <cstdint>
#include <cstdio>
#include <stdexcept>
#include <string>

namespace quantize {

// What went wrong, in words for the user; main prints it after "quillon-quantize: ".
struct failure : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// ------------------------------------------------------------------ the types (types.cpp)

struct target_type {
    const char * name;   // as the command line takes it
    ggml_type    type;
    ggml_ftype   ftype;  // as whisper.cpp's header names the file's type
};

// The type named NAME (any case), or nullptr.
const target_type * find_target_type(const std::string & name);
// "q4_0 q4_1 ...": every name find_target_type takes.
std::string target_type_names();
// The names of the types whose blocks divide rows WIDTH values wide, comma-separated.
std::string types_for_width(int64_t width);

// ---------------------------------------------------------------- the output (output.cpp)

// OUTPUT written under a temporary name in its own folder and renamed into place by
// commit(); until then nothing is at OUTPUT, and the temporary file is removed when the
// object goes, on a failure, or when a signal ends the process.
class output_file {
  public:
    explicit output_file(const std::string & path);
    ~output_file();
    output_file(const output_file &) = delete;
    output_file & operator=(const output_file &) = delete;

    void write(const void * data, size_t n);
    void commit();

  private:
    std::string path_, temp_;
    FILE *      f_ = nullptr;
};

// ------------------------------------------------------------- the model (model.cpp)

// Reads the whisper.cpp model at INPUT (f32 or f16) and writes it to OUTPUT with its weight
// matrices in TYPE; throws a failure, leaving nothing at OUTPUT, when it cannot.
void quantize_model(const std::string & input, const std::string & output, const target_type & type, int threads);

} // namespace quantize
