/*
 * Gives a sharing implementation in which each operation returns the same error without looking at
 * its arguments. A call the test did not expect therefore comes back as an ordinary failure
 * through the code under test, not as a crash.
 */
#pragma once

// A base for tests' sharing operations: every operation fails as unused, so a test overrides
// only what the code under test is meant to call.

#include <string>
#include <vector>

#include "drive/filesync_daemon/csclient/sharing.hpp"
#include "proto/collections.pb.h"

namespace zx::csclient::testing {

// Operations do not call one another here. A test that overrides Grant alone still gets the error
// from grantRequest, and overriding grantRequest does not make Grant succeed.
class UnusedSharing : public SharingI {
 public:
  Status ConvertNodeToACLNode(const Context&, collection::ProgressBar&, const collection::CollectionV2&, const ID&,
                              const collection::ACLPermission&, const ID&, const collection::Version&,
                              const std::string&, const std::string&, userkeys::UserKeySource&,
                              const std::string&) override {
    return unused();
  }
  Status Grant(const collection::PermissionKeys&, const ID&, const std::string&,
               const std::vector<collection::SharedCollectionRecipient>&, const std::vector<::collection::FSRole>&,
               const std::string&) override {
    return unused();
  }
  Status ShareLogKeyToAdminGroup(const collection::PrivateKey&, const collection::PrivateKey&, const std::string&,
                                 const ID&) override {
    return unused();
  }
  Result<::collection::FSRequest_Grant> grantRequest(const collection::PermissionKeys&, const ID&, const std::string&,
                                                     const std::vector<collection::SharedCollectionRecipient>&,
                                                     const std::vector<::collection::FSRole>&,
                                                     const std::string&) override {
    // This operation returns a value on success, so the error is taken out of the Status and
    // wrapped again for the other result type.
    return fail(unused().error());
  }
  Status RenameACLNode(const ID&, const ID&, const collection::Version&, const std::string&,
                       const collection::Version&, const collection::PrivateKey&, const SigningKeys&,
                       const std::string&, const collection::Version&) override {
    return unused();
  }

 protected:
  // Protected, so a derived test class can return the same error from its own overrides.
  static Status unused() { return fail("sharing operation not used by this test"); }
};

}  // namespace zx::csclient::testing
