#include <fmt/format.h>

#include "provider/drive_interface/drivehttp/form.hpp"
#include "provider/drive_interface/drivehttp/operations.hpp"

namespace zx::skyfold::drivehttp {

namespace {

// The form of both browse routes; `idField` names the browsed entry's id.
Result<Form> browseForm(std::string_view userID, const cldapi::EntryInfoRequest& entry, std::string_view idField,
                        drivetype::BrowseCursor cursor, std::int64_t pageSize, std::string_view requestID) {
  if (!uuid::parse(requestID)) return fail("failed to parse requestID as UUID");
  return Form{{"uid", std::string(userID)},
              {"request_id", std::string(requestID)},
              {"collid", Base64URL(entry.Info.CollUUID)},
              {std::string(idField), Base64URL(entry.Info.EntryUUID)},
              {"limit", pageSize},
              {"next_seq", cursor.Seq},
              {"next_subseq", cursor.Subseq},
              {"in_trash", false},
              {"load_file_size", true},
              {"load_sync_status", false},
              {"include_is_favourite", false}};
}

}  // namespace

Result<drivetype::BrowseDirResponsePaginated> BrowseDirPaginated(const Context& ctx, std::string_view userID,
                                                                 std::string_view, const cldapi::EntryInfoRequest& entry,
                                                                 std::string_view address,
                                                                 drivetype::BrowseCursor cursor, std::int64_t pageSize,
                                                                 std::string_view requestID) {
  if (entry.DriveFSType != "DIR") return fail(fmt::format("expect entry type to be dir, got {}", entry.DriveFSType));
  auto form = browseForm(userID, entry, "dirid", cursor, pageSize, requestID);
  if (!form) return std::unexpected(form.error());
  auto body = CallHTTPEndByte(ctx, *form, address, "/browse/dir/paginated");
  if (!body) return std::unexpected(body.error());
  auto page = drivetype::DecodeBrowseDirResponse(*body);
  if (!page) return std::unexpected(page.error().wrap("failed to unmarshal /browse/dir/paginated response"));
  return page;
}

Result<drivetype::CollectionResponse> BrowseLinkPaginated(const Context& ctx, std::string_view userID,
                                                          std::string_view, const cldapi::EntryInfoRequest& entry,
                                                          std::string_view address, drivetype::BrowseCursor cursor,
                                                          std::int64_t pageSize, std::string_view requestID) {
  if (entry.DriveFSType != "LINK") return fail(fmt::format("expect entry type to be link, got {}", entry.DriveFSType));
  auto form = browseForm(userID, entry, "linkid", cursor, pageSize, requestID);
  if (!form) return std::unexpected(form.error());
  auto body = CallHTTPEndByte(ctx, *form, address, "/browse/link/paginated");
  if (!body) return std::unexpected(body.error());
  auto page = drivetype::DecodeCollectionResponse(*body);
  if (!page) return std::unexpected(page.error().wrap("failed to unmarshal /browse/link/paginated response"));
  return page;
}

}  // namespace zx::skyfold::drivehttp
