/*
 * Turns a 64-bit seed into repeatable Poisson counts. The seed is expanded into four state words,
 * each draw advances them, and the top 53 bits of a draw become a uniform double for one of two
 * samplers, chosen by the mean. A sample uses a varying number of uniforms, so samples sharing a
 * stream repeat only if requested in the same order.
 */
#include "poisson.h"

#include <cmath>
#include <limits>

namespace velofold {

namespace {

    std::uint64_t splitMix64(std::uint64_t& state)
    {
        std::uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
        return z ^ (z >> 31);
    }

    // k must stay within 1 to 63, as a shift by 64 is undefined; the callers pass 7 and 45.
    std::uint64_t rotateLeft(std::uint64_t x, int k) { return (x << k) | (x >> (64 - k)); }

    // ln 2 split so that n * kLn2High is exact for |n| < 2^20.
    constexpr double kLn2High = 6.93147180369123816490e-01;
    constexpr double kLn2Low = 1.90821492927058770002e-10;
    constexpr double kHalfLog2Pi = 0.91893853320467274178;

    // log Gamma(x) for x >= 1: the asymptotic series from x >= 8, reached by recurrence for smaller x.
    double logGamma(double x)
    {
        if (x == 1.0 || x == 2.0)
            return 0.0;
        double shifted = x;
        double product = 1.0;
        // Gamma(x) = Gamma(shifted) / product. For x = 3 the product is 3 * 4 * 5 * 6 * 7 = 2520
        // and 5040 / 2520 = 2.
        while (shifted < 8.0) {
            product *= shifted;
            shifted += 1.0;
        }
        // Coefficients B(2n) / (2n (2n - 1)).
        static constexpr double kSeries[] = { 1.0 / 12.0, -1.0 / 360.0, 1.0 / 1260.0, -1.0 / 1680.0, 1.0 / 1188.0,
            -691.0 / 360360.0, 1.0 / 156.0, -3617.0 / 122400.0 };
        const double inverseSquare = 1.0 / (shifted * shifted);
        double series = 0.0;
        for (int n = 7; n >= 0; --n)
            series = series * inverseSquare + kSeries[n];
        double result = series / shifted + kHalfLog2Pi + (shifted - 0.5) * portableLog(shifted) - shifted;
        if (product != 1.0)
            result -= portableLog(product);
        return result;
    }

    // Compares before converting, since casting an out-of-range double is undefined. k must not be
    // negative.
    std::uint32_t clampCount(double k)
    {
        constexpr double kMax = double(std::numeric_limits<std::uint32_t>::max());
        return k >= kMax ? std::numeric_limits<std::uint32_t>::max() : std::uint32_t(k);
    }

    std::uint32_t multiplicationSample(RandomStream& random, double lambda)
    {
        const double limit = portableExp(-lambda);
        std::uint32_t k = 0;
        double product = random.uniform();
        // With lambda = 1 the limit is 0.368: draws 0.8, 0.6, 0.5 give products 0.8, 0.48, 0.24,
        // so k = 2. The work grows with lambda, hence the cutoff in poissonSample.
        while (product > limit) {
            ++k;
            product *= random.uniform();
        }
        return k;
    }

    std::uint32_t rejectionSample(RandomStream& random, double lambda)
    {
        const double logLambda = portableLog(lambda);
        // A mean of at least 10 makes b at least 8.9, which keeps both divisors below positive.
        const double b = 0.931 + 2.53 * std::sqrt(lambda);
        const double a = -0.059 + 0.02483 * b;
        const double logInverseAlpha = portableLog(1.1239 + 1.1328 / (b - 3.4));
        const double acceptBelow = 0.9277 - 3.6224 / (b - 2.0);
        for (;;) {
            const double u = random.uniform() - 0.5;
            const double v = random.uniform();
            const double us = 0.5 - std::fabs(u);
            // Kept in double: for us near 0 the candidate is far beyond any count and is rejected below.
            const double k = std::floor((2.0 * a / us + b) * u + lambda + 0.43);
            // The squeeze: accepts from the centre without computing a logarithm.
            if (us >= 0.07 && v <= acceptBelow)
                return clampCount(k);
            // Must precede the full test, because logGamma needs k + 1 >= 1.
            if (k < 0.0 || (us < 0.013 && v > us))
                continue;
            // The right side is the log of the Poisson probability of k.
            if (portableLog(v) + logInverseAlpha - portableLog(a / (us * us) + b)
                <= -lambda + k * logLambda - logGamma(k + 1.0))
                return clampCount(k);
        }
    }

} // namespace

RandomStream::RandomStream(std::uint64_t seed)
{
    // splitMix64 advances seed by reference and maps distinct states to distinct words, so the
    // state cannot be all zero, where the generator would stick.
    for (std::uint64_t& word : m_state)
        word = splitMix64(seed);
}

std::uint64_t RandomStream::next()
{
    const std::uint64_t result = rotateLeft(m_state[1] * 5, 7) * 9;
    // Saved before m_state[1] changes below.
    const std::uint64_t t = m_state[1] << 17;
    m_state[2] ^= m_state[0];
    m_state[3] ^= m_state[1];
    m_state[1] ^= m_state[2];
    m_state[0] ^= m_state[3];
    m_state[2] ^= t;
    m_state[3] = rotateLeft(m_state[3], 45);
    return result;
}

double RandomStream::uniform() { return (double(next() >> 11) + 0.5) * 0x1.0p-53; }

double portableExp(double x)
{
    if (std::isnan(x))
        return x;
    if (x > 709.78)
        return std::numeric_limits<double>::infinity();
    if (x < -745.2)
        return 0.0;
    // For x = 1, n = 1 and r = 0.307; the series gives 1.359, doubled to 2.718.
    const double n = std::floor(x * 1.44269504088896340736 + 0.5);
    const double r = (x - n * kLn2High) - n * kLn2Low;
    // |r| <= 0.35: the Taylor series to r^13 / 13! leaves an error below 1e-17.
    double sum = 1.0;
    for (int k = 13; k >= 1; --k)
        sum = 1.0 + sum * r / double(k);
    return std::ldexp(sum, int(n));
}

double portableLog(double x)
{
    if (std::isnan(x) || x < 0.0)
        return std::numeric_limits<double>::quiet_NaN();
    if (x == 0.0)
        return -std::numeric_limits<double>::infinity();
    if (std::isinf(x))
        return x;
    int exponent = 0;
    double m = std::frexp(x, &exponent);
    // Centres m on 1, so x = 1 (frexp gives 0.5 and 1) becomes m = 1, exponent 0 and an exact 0.
    if (m < 0.70710678118654752440) {
        m *= 2.0;
        --exponent;
    }
    // log m = 2 atanh f with |f| <= 0.172, so f^2 <= 0.0295 and twelve odd terms reach 1e-19.
    const double f = (m - 1.0) / (m + 1.0);
    const double f2 = f * f;
    double series = 0.0;
    for (int n = 12; n >= 0; --n)
        series = series * f2 + 1.0 / double(2 * n + 1);
    const double e = double(exponent);
    // The small terms are added first, so their low bits survive.
    return e * kLn2High + (e * kLn2Low + 2.0 * f * series);
}

std::uint32_t poissonSample(RandomStream& random, double lambda)
{
    // Written negated to catch NaN too. Nothing is drawn here, so zero means leave the stream
    // where it was.
    if (!(lambda > 0.0))
        return 0;
    return lambda < 10.0 ? multiplicationSample(random, lambda) : rejectionSample(random, lambda);
}

} // namespace velofold
