// The update service's PAC helper: evaluates the downloaded script read from standard input for
// the URL given as its one argument, so that a hostile or broken script costs only this
// short-lived process. Standard output carries only the reply: the script's answer with status
// 0, or the error text with status 1. Anything else the engine or the wrapper prints goes to
// standard error. The script gets a bounded amount of memory: past it an allocation fails, and
// the engine's error or the helper's end is a failed evaluation to the service.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <string_view>

#include "updater/pacparser_wrapper/pac_parser.hpp"

namespace {

bool write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int reply(int fd, int status, std::string_view text) { return write_all(fd, text) ? status : 3; }

// The helper may take 192 MiB, its program and libraries included (some 20 MiB): a script needs
// a few MiB, one that allocates without end reached gigabytes on every request.
#if defined(__SANITIZE_ADDRESS__)
// AddressSanitizer's shadow takes terabytes of address space before main runs, so no
// address-space limit can hold it; its runtime holds the memory it maps for the program to the
// same bound instead, and ends the helper with a status of its own when it is reached. Its store
// of freed memory is kept small, so that a script's garbage counts as what it holds.
extern "C" const char* __asan_default_options() {
  return "mmap_limit_mb=192:allocator_may_return_null=1:exitcode=3:quarantine_size_mb=8";
}
bool limit_memory() { return true; }
#elif defined(__SANITIZE_THREAD__)
// ThreadSanitizer reserves its shadow and its heap before main runs: neither an address-space
// limit nor one of its own options bounds what a script allocates, so its builds have none.
bool limit_memory() { return true; }
#else
bool limit_memory() {
  constexpr rlim_t kAddressSpace = rlim_t{192} << 20;
  const rlimit limit{kAddressSpace, kAddressSpace};
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const int out = ::dup(STDOUT_FILENO);
  if (out < 0 || ::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) return 3;
  if (argc != 2) return reply(out, 2, "usage: updater_pac URL < script");
  if (!limit_memory()) return reply(out, 3, "failed to limit the helper's memory");
  std::string script;
  char buffer[16 * 1024];
  while (true) {
    ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0) return reply(out, 1, "failed to read pac script!");
    if (n == 0) break;
    script.append(buffer, static_cast<std::size_t>(n));
  }
  auto parser = zx::updater::pacparser_wrapper::PacParser::create(script);
  if (!parser) return reply(out, 1, parser.error());
  auto answer = parser->find_proxy(argv[1]);
  if (!answer) return reply(out, 1, answer.error());
  return reply(out, 0, *answer);
}
