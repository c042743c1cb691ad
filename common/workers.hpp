#pragma once

// A job over a range of indexes on a fixed number of threads, the caller's among them, so that
// the number of threads never follows the length of the range.

#include <cstddef>
#include <functional>

namespace zx {

// Calls job(worker, i) for i = 0 .. count-1, each index once and taken in order, on at most
// `workers` threads: the calling thread (worker 0) and up to workers-1 threads started for the
// call (fewer when there are fewer indexes, or when the system has no more threads to give).
// Each worker number belongs to one thread, so per-worker state needs no lock. A job that
// returns false makes every worker stop taking indexes. Returns once every started job ended.
void ForEachOnWorkers(std::size_t count, std::size_t workers,
                      const std::function<bool(std::size_t worker, std::size_t index)>& job);

}  // namespace zx
