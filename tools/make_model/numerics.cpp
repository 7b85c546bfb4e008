// make_model's transcendental functions and its small eigen-solver, written without libm's
// sin/cos/log/exp so that every platform computes the same weights, bit for bit.

#include "make_model.h"

#include <cmath>

namespace make_model {

// Exp, log, sine and cosine each bring the argument into a small range, sum a fixed number of
// series terms, and then undo the reduction. jacobi5 works differently: it rotates its matrix in
// place until the off-diagonal part has all but vanished. The functions keep no state and do not
// call one another.
double p_exp(double x) {
    // k is the nearest whole number of ln 2s, so r stays within about 0.35 of zero. For x = 1, k =
    // 1 and r = 0.307; the series gives 1.359, which ldexp doubles to 2.718.
    const double k = std::floor(x / kLn2 + 0.5);
    const double r = x - k * kLn2;
    double term = 1.0, sum = 1.0;
    for (int i = 1; i < 30; ++i) {
        term *= r / i;
        sum  += term;
    }
    return std::ldexp(sum, (int) k);
}

double p_log(double x) {
    int e = 0;
    double m = std::frexp(x, &e); // m in [0.5, 1)
    // Centring m on 1 keeps s within about 0.172, so the terms shrink fast. For x = 8, frexp gives
    // 0.5 and 4, which become 1 and 3, hence 3 ln 2.
    if (m < 0.70710678118654752) {
        m *= 2.0;
        e -= 1;
    }
    const double s  = (m - 1.0) / (m + 1.0);
    const double s2 = s * s;
    double term = s, sum = 0.0;
    // Odd powers of s over their exponents sum to half of log m.
    for (int i = 1; i < 60; i += 2) {
        sum  += term / i;
        term *= s2;
    }
    return 2.0 * sum + e * kLn2;
}

// sin and cos together; the argument is reduced to [-pi, pi] first
void p_sincos(double x, double & s, double & c) {
    x -= 2.0 * kPi * std::floor(x / (2.0 * kPi) + 0.5);
    const double x2 = x * x;
    double ts = x, tc = 1.0;
    s = 0.0;
    c = 0.0;
    for (int i = 0; i < 24; ++i) {
        s  += ts;
        c  += tc;
        // Each update carries a term two powers of x onward; at i = 0, ts becomes -x^3/6 and tc
        // -x^2/2.
        ts *= -x2 / ((2.0 * i + 2.0) * (2.0 * i + 3.0));
        tc *= -x2 / ((2.0 * i + 1.0) * (2.0 * i + 2.0));
    }
}

// Symmetric 5x5 eigen-decomposition (cyclic Jacobi, sqrt only).
void jacobi5(double a[5][5], double v[5][5], double lambda[5]) {
    for (int i = 0; i < 5; ++i) {
        for (int j = 0; j < 5; ++j) {
            v[i][j] = i == j ? 1.0 : 0.0;
        }
    }
    for (int sweep = 0; sweep < 100; ++sweep) {
        double off = 0.0;
        for (int p = 0; p < 5; ++p) {
            for (int q = p + 1; q < 5; ++q) {
                off += a[p][q] * a[p][q];
            }
        }
        if (off < 1e-24) {
            break;
        }
        for (int p = 0; p < 5; ++p) {
            for (int q = p + 1; q < 5; ++q) {
                // Skipping a vanished element also avoids dividing by zero in theta.
                if (std::fabs(a[p][q]) < 1e-300) {
                    continue;
                }
                const double theta = (a[q][q] - a[p][p]) / (2.0 * a[p][q]);
                // The smaller root for the tangent keeps the rotation within 45 degrees while it
                // zeroes a[p][q].
                const double t = (theta >= 0 ? 1.0 : -1.0) / (std::fabs(theta) + std::sqrt(theta * theta + 1.0));
                const double c = 1.0 / std::sqrt(t * t + 1.0), s = t * c;
                for (int k = 0; k < 5; ++k) {
                    const double akp = a[k][p], akq = a[k][q];
                    a[k][p] = c * akp - s * akq;
                    a[k][q] = s * akp + c * akq;
                }
                // The rows must be turned after the columns, from their updated values, to keep a
                // symmetric.
                for (int k = 0; k < 5; ++k) {
                    const double apk = a[p][k], aqk = a[q][k];
                    a[p][k] = c * apk - s * aqk;
                    a[q][k] = s * apk + c * aqk;
                }
                // Column k of v ends as the eigenvector for lambda[k]; the pairs are not sorted.
                for (int k = 0; k < 5; ++k) {
                    const double vkp = v[k][p], vkq = v[k][q];
                    v[k][p] = c * vkp - s * vkq;
                    v[k][q] = s * vkp + c * vkq;
                }
            }
        }
    }
    for (int i = 0; i < 5; ++i) {
        lambda[i] = a[i][i];
    }
}

} // namespace make_model
