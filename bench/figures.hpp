#pragma once

// What the benchmarks share: repeatable content, the units they print, and the way they give up.

#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <random>
#include <string>

#include <fmt/format.h>

namespace zx::bench {

// n bytes that are the same for the same seed and compress like encrypted data.
inline std::string RandomBytes(std::size_t n, std::uint64_t seed) {
  std::string s(n, '\0');
  std::mt19937_64 gen(seed);
  for (std::size_t i = 0; i + 8 <= s.size(); i += 8) {
    auto v = gen();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}

inline double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }
inline double MiB(std::size_t bytes) { return static_cast<double>(bytes) / (1024.0 * 1024.0); }

// The machine's load when a figure was taken ("1-min 5-min 15-min"): figures from a loaded
// machine read differently.
inline std::string LoadAverage() {
  std::ifstream in("/proc/loadavg");
  std::string one, five, fifteen;
  in >> one >> five >> fifteen;
  return fmt::format("{} {} {}", one, five, fifteen);
}

// The most memory a process has held (VmHWM), in MiB: "self" or a pid's /proc entry.
inline double PeakResidentMiB(const std::string& process = "self") {
  std::ifstream in("/proc/" + process + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmHWM:")) return std::stod(line.substr(6)) / 1024.0;  // in kB
  return 0;
}

// Says why the benchmark stops; its exit status.
inline int Fail(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  return 1;
}

}  // namespace zx::bench
