/*
 * Keeps a directory's decrypted entries by name, behind one mutex, so that several threads can
 * look names up without decrypting the listing again.
 */
#include "drive/cli/upload/walk_state.hpp"

#include "proto/collections.pb.h"

namespace zx::cli::upload {

Status entryTable::fillOnce(const ::collection::FSMessage_Dir& listing, const Decrypt& decrypt) {
  std::lock_guard lock(mu_);
  if (filled_) return {};
  // Runs under the lock, so callers arriving together wait and the listing is decrypted once. On
  // failure the table stays unfilled and the next call tries again.
  auto entries = decrypt(listing);
  if (!entries) return fail(entries.error());
  byName_.clear();
  for (auto& e : *entries) byName_[e.Name].push_back(std::move(e));
  filled_ = true;
  return {};
}

Status entryTable::refill(std::shared_ptr<const ::collection::FSMessage_Dir> listing, const Decrypt& decrypt) {
  // Decrypted before locking: readers keep the old entries meanwhile, and a failure leaves them
  // untouched.
  auto entries = decrypt(*listing);
  if (!entries) return fail(entries.error());
  std::lock_guard lock(mu_);
  byName_.clear();
  for (auto& e : *entries) byName_[e.Name].push_back(std::move(e));
  listing_ = std::move(listing);
  filled_ = true;
  return {};
}

std::optional<collection::Entry> entryTable::first(const std::string& name, std::string_view type) const {
  std::lock_guard lock(mu_);
  auto it = byName_.find(name);
  if (it == byName_.end()) return std::nullopt;
  // Entries may share a name; the earliest in the listing wins, and an empty type accepts any.
  for (const auto& e : it->second)
    if (type.empty() || e.Type == type) return e;
  return std::nullopt;
}

void entryTable::invalidate() {
  std::lock_guard lock(mu_);
  filled_ = false;
  byName_.clear();
}

bool entryTable::filled() const {
  std::lock_guard lock(mu_);
  return filled_;
}

std::shared_ptr<const ::collection::FSMessage_Dir> entryTable::listing() const {
  std::lock_guard lock(mu_);
  return listing_;
}

}  // namespace zx::cli::upload
