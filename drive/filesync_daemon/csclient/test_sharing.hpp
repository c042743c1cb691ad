#pragma once

// A base for tests' sharing operations: every operation fails as unused, so a test overrides
// only what the code under test is meant to call.

#include <string>
#include <vector>

#include "drive/filesync_daemon/csclient/sharing.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient::testing {

class UnusedSharing : public SharingI {
 public:
  Status BulkUpdate(const ID&, const collection::IndexedSnapshot&, const collection::PermissionRoleKey&, const ID&,
                    const collection::CollectionV1&, const std::string&,
                    const std::vector<SnapshotRequestOption>&) override {
    return unused();
  }
  Result<::collection::FSMessage> MakeShareable(const ::collection::FSMessage_Dir&, const ID&,
                                                const collection::Version&, const ID&,
                                                const collection::IndexedSnapshot&, const collection::PermissionKeys&,
                                                const ID&, const collection::CollectionV1&, const std::string&,
                                                const std::vector<SnapshotRequestOption>&) override {
    return fail(unused().error());
  }

 protected:
  static Status unused() { return fail("sharing operation not used by this test"); }
};

}  // namespace zx::csclient::testing
