#pragma once

#include <cstdint>

namespace velofold {

// xoshiro256** seeded through splitmix64: a seed gives the same stream with any compiler on any machine.
class RandomStream {
public:
    explicit RandomStream(std::uint64_t seed);

    std::uint64_t next();
    // Uniform in the open interval (0, 1): never 0, so its logarithm and reciprocal stay finite.
    double uniform();

private:
    std::uint64_t m_state[4];
};

// exp and log from IEEE basic operations only (+ - * /, exact scaling by powers of two), accurate to a few
// units in the last place. The maths library's versions differ between systems in the last bit, which would
// change simulated counts from one machine to another.
double portableExp(double x);
double portableLog(double x);

// A Poisson deviate of mean lambda (0 for lambda <= 0), clamped to the 32-bit range. Built on portableExp and
// portableLog, so that a seed yields the same counts everywhere: multiplication of uniforms below a mean of 10,
// transformed rejection with squeeze (PTRS) above.
std::uint32_t poissonSample(RandomStream& random, double lambda);

} // namespace velofold
