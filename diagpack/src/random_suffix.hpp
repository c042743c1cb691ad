#pragma once

// The nine-digit suffix that tells apart archive entries of the same base name.

#include <cstdint>
#include <string>

namespace zx::diagpack {

// Nine decimal digits, leading zeros kept, from the next step of the generator.
std::string nextRandom();
// A fresh seed: the low 32 bits of the time in nanoseconds plus the process id.
std::uint32_t reseed();

namespace testing {
// Sets the generator's state (zero: reseeded on the next call).
void SetRandomState(std::uint32_t state);
}  // namespace testing

}  // namespace zx::diagpack
