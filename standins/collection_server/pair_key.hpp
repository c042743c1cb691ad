#pragma once

// Maps keyed by (collection, id) pairs of strings, looked up by views: a key built for each
// lookup would copy both strings, and a listing or a block store does many lookups a request.

#include <string>
#include <string_view>
#include <utility>

namespace zx::collserver {

using PairKey = std::pair<std::string, std::string>;
using PairKeyView = std::pair<std::string_view, std::string_view>;

struct ByPairKey {
  using is_transparent = void;
  static PairKeyView view(const PairKey& k) { return {k.first, k.second}; }
  static PairKeyView view(const PairKeyView& k) { return k; }
  bool operator()(const auto& a, const auto& b) const { return view(a) < view(b); }
};

}  // namespace zx::collserver
