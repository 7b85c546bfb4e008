// make_model: writes small, deterministic whisper models in whisper.cpp's
// legacy ggml layout, for tests that need a real engine but no real model.
//
// The transcribing variants are not plain noise: a handful of weights are laid
// out by hand so that, on any audio, greedy decoding yields one segment per
// 30 s window,
//     <|0.00|> word <|T|> [<|endoftext|>]
// where T is the end of the strongest sound-to-silence step in the window (or
// the window end when there is none). Plain random weights tend to repeat one
// token until the text context is full, run through the temperature fallbacks
// and give timestamps unrelated to the audio, which makes poor fixtures.
// Everything else is seeded noise that the hand-laid paths dominate; the seed
// changes which word and which language come out. The word also depends on the
// task token, so translating and transcribing the same audio give different
// words and a test can tell whether the translate flag reached the engine.
//
// The weights are laid out as whisper.cpp's converter and quantize tool lay them
// out: every weight matrix in the file type's weight type, the two convolutions in
// f16 (f32 in an f32 file), everything else in f32. The weights are computed here
// without libm's transcendental functions (sin/cos/log/exp are our own), so they do not
// depend on libm; ggml's own conversion writes the f16 ones, and its quantiser every
// other weight type.
// A type too coarse for the hand-laid paths (q4_1, whose blocks cannot hold an exact
// zero, and the 2- and 1-bit types) blurs them, and that model decodes noise.
//
// The stages, one file each under tools/make_model/: options.cpp (the command line),
// vocab.cpp, filters.cpp, tensors.cpp (names, shapes, noise), design.cpp and paths.cpp
// (the hand-laid decoding paths), write.cpp (the file, quantised by tools/quantize/rows.cpp,
// which quillon-quantize shares).

#include "make_model.h"

#include <cstdio>

using namespace make_model;

int main(int argc, char ** argv) {
    Options o;
    if (!parse_args(argc, argv, o)) {
        usage(stderr);
        return 1;
    }

    Model m;
    build(o, m);

    FILE * f = std::fopen(o.out.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "make_model: cannot open %s for writing\n", o.out.c_str());
        return 1;
    }
    const bool written = write_model_file(o, m, f);
    const bool closed = std::fclose(f) == 0;
    if (!written || !closed) {
        std::fprintf(stderr, "make_model: short write to %s\n", o.out.c_str());
        return 1;
    }
    return 0;
}
