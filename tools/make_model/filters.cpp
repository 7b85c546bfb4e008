// The mel filterbank the model file carries, as Whisper computes it; the tests' audio goes
// through it, so it is the real one rather than noise.

#include "make_model.h"

#include <cmath>

namespace make_model {

// Mel filterbank as Whisper uses it: 80 (128 for large-v3) Slaney-scale triangles
// over 201 bins of a 400-point FFT at 16 kHz, area-normalised.
void make_filters(std::vector<float> & f, int n_mel, int & n_fft) {
    n_fft = 201;
    const double sr = 16000.0, fmax = 8000.0;
    const double f_sp = 200.0 / 3.0, min_log_hz = 1000.0, min_log_mel = min_log_hz / f_sp;
    const double logstep = p_log(6.4) / 27.0;
    auto hz_to_mel = [&](double hz) {
        return hz < min_log_hz ? hz / f_sp : min_log_mel + p_log(hz / min_log_hz) / logstep;
    };
    auto mel_to_hz = [&](double m) {
        return m < min_log_mel ? m * f_sp : min_log_hz * p_exp(logstep * (m - min_log_mel));
    };
    std::vector<double> pts((size_t) n_mel + 2);
    const double m_hi = hz_to_mel(fmax);
    for (int i = 0; i < n_mel + 2; ++i) {
        pts[(size_t) i] = mel_to_hz(m_hi * i / (n_mel + 1));
    }
    f.assign((size_t) n_mel * n_fft, 0.0f);
    for (int m = 0; m < n_mel; ++m) {
        const double lo = pts[(size_t) m], ce = pts[(size_t) m + 1], hi = pts[(size_t) m + 2];
        const double enorm = 2.0 / (hi - lo);
        for (int k = 0; k < n_fft; ++k) {
            const double hz = k * sr / 400.0;
            const double w  = std::fmin((hz - lo) / (ce - lo), (hi - hz) / (hi - ce));
            f[(size_t) m * n_fft + k] = (float) (w > 0.0 ? w * enorm : 0.0);
        }
    }
}

} // namespace make_model
