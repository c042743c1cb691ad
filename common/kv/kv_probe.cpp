// For the tests of the store: opens a store file from another process (waiting while another
// holder has it), then prints the value under a bucket and key.
//   zx_kv_probe <path> <bucket> <key>

#include <cstdio>
#include <string>

#include "common/kv/store.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: zx_kv_probe <path> <bucket> <key>\n");
    return 2;
  }
  auto store = zx::kv::Store::Open(argv[1]);
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().message().c_str());
    return 1;
  }
  auto tx = (*store)->Begin(false);
  if (!tx) return 1;
  auto bucket = tx->GetBucket(argv[2]);
  if (!bucket) return 1;
  auto value = bucket->Get(argv[3]);
  if (!value || !*value) return 1;
  std::fwrite((*value)->data(), 1, (*value)->size(), stdout);
  return 0;
}
