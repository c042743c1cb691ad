/*
 * Reads the cloud-files state, standard info and entry identity of one item, from an open handle
 * or from a path. The path functions hand a callback to OnOpenPath or OpenReturnValueClose, and
 * that callback does its reading on the handle it receives, so answers that belong together come
 * from the same open. Three small helpers give the state, identity length and entry reads a fixed
 * error text. Errors travel back as results and gain a further layer of context at most levels, so
 * a message reads from the outer call down to the cause.
 */
#include "provider/drive_interface/identity/from_handle.hpp"
#include "provider/drive_interface/identity/identity.hpp"
#include "provider/drive_interface/placeholder/open_path.hpp"
#include "provider/drive_interface/placeholder/placeholder.hpp"

namespace zx::skyfold::placeholder {
namespace {

using osutil::OpenResult;

zx::Result<CF_PLACEHOLDER_STATE> stateOf(HANDLE handle) {
  auto state = cldapi::GetPlaceholderState(handle);
  if (!state) return zx::fail(state.error().wrap("failed to get placeholder state"));
  return state;
}

zx::Result<std::uint32_t> identityLength() {
  auto length = identity::GetIdentityLength();
  if (!length) return zx::fail(length.error().wrap("failed to get identity length"));
  return length;
}

zx::Result<EntryInfoRequest> entryOf(HANDLE handle) {
  auto entry = identity::EntryInfoFromHandle(handle);
  if (!entry) return zx::fail(entry.error().wrap("failed to get entry info from handle"));
  return entry;
}

}  // namespace

zx::Result<CF_PLACEHOLDER_STATE> StateFromPath(std::string_view path) {
  auto state = OnOpenPath<CF_PLACEHOLDER_STATE>(path, [](const OpenResult& o) { return stateOf(o.Handle); });
  if (!state) return zx::fail(state.error().wrap("failed to get state from path"));
  return state;
}

// The error from StateFromPath goes back unchanged because it already carries its context there.
zx::Result<bool> IsPlaceholderFromPath(std::string_view path) {
  auto state = StateFromPath(path);
  if (!state) return zx::fail(state.error());
  return cldapi::IsPlaceholder(*state);
}

// There are two levels of failure. The outer result fails when the state can't be read, while a
// placeholder whose identity can't be read still gives a successful result with the error held in
// EntryInfo. Callers have to check both.
zx::Result<FolderFacts> PlaceholderAndEntryInfoFromPath(std::string_view path) {
  auto facts = OnOpenPath<FolderFacts>(path, [](const OpenResult& o) -> zx::Result<FolderFacts> {
    auto state = stateOf(o.Handle);
    if (!state) return zx::fail(state.error());
    FolderFacts folder{cldapi::IsPlaceholder(*state), {}};
    // A plain item leaves before its identity is read, so EntryInfo keeps its initial value and
    // means nothing unless IsPlaceholder is true.
    if (!folder.IsPlaceholder) return folder;
    folder.EntryInfo = entryOf(o.Handle);
    if (!folder.EntryInfo) {
      // The error is stored rather than returned, so the caller still learns that the item is a
      // placeholder.
      folder.EntryInfo = zx::fail(folder.EntryInfo.error().wrap("failed to get entry info from path"));
    }
    return folder;
  });
  if (!facts) return zx::fail(facts.error().wrap("failed to get state from path"));
  return facts;
}

zx::Result<bool> IsPlaceholderFromHandle(HANDLE handle) {
  auto state = cldapi::GetPlaceholderState(handle);
  if (!state) return zx::fail(state.error().wrap("failed to get placeholder state from handle"));
  return cldapi::IsPlaceholder(*state);
}

// The standard info ends in a file identity of variable length, so the length is fetched first and
// passed to the query.
zx::Result<PlaceholderStandardInfo> StandardInfoFromHandle(HANDLE handle) {
  auto length = identityLength();
  if (!length) return zx::fail(length.error());
  auto info = cldapi::GetPlaceholderStandardInfo(handle, *length);
  if (!info) return zx::fail(info.error().wrap("failed to get placeholder info"));
  return info;
}

zx::Result<PlaceholderStandardInfo> StandardInfoFromPath(std::string_view path) {
  // Asked for every new placeholder (its pin state): one open of any kind of item, no stat first.
  auto done = osutil::OpenReturnValueClose<PlaceholderStandardInfo>(
      path, [](const OpenResult& o) { return StandardInfoFromHandle(o.Handle); }, osutil::openItemWrapper);
  // Err has to be tested before Value is moved out: this helper returns a plain pair of fields,
  // not a zx::Result.
  if (done.Err) return zx::fail(done.Err->wrap("failed to get standard info from path"));
  return std::move(done.Value);
}

zx::Result<EntryInfoRequest> EntryInfoFromPath(std::string_view path) {
  auto entry = OnOpenPath<EntryInfoRequest>(path, [](const OpenResult& o) { return entryOf(o.Handle); });
  if (!entry) return zx::fail(entry.error().wrap("failed to get entry info from path"));
  return entry;
}

// Unlike InfoFromPath, this decodes the entry from the identity bytes already inside the standard
// info, with no second read through the handle.
zx::Result<StandardAndEntryInfo> InfoFromHandle(HANDLE handle) {
  auto standard = StandardInfoFromHandle(handle);
  if (!standard) return zx::fail(standard.error());
  auto entry = identity::ToEntryInfo(standard->FileIdentity);
  if (!entry) return zx::fail(entry.error().wrap("failed to convert file identity to entry info"));
  // The move comes last because the conversion above still reads FileIdentity from the same
  // object.
  return StandardAndEntryInfo{std::move(*standard), std::move(*entry)};
}

zx::Result<StandardAndEntryInfo> InfoFromPath(std::string_view path) {
  auto info = OnOpenPath<StandardAndEntryInfo>(path, [](const OpenResult& o) -> zx::Result<StandardAndEntryInfo> {
    auto standard = StandardInfoFromHandle(o.Handle);
    if (!standard) return zx::fail(standard.error());
    auto entry = entryOf(o.Handle);
    if (!entry) return zx::fail(entry.error());
    return StandardAndEntryInfo{std::move(*standard), std::move(*entry)};
  });
  if (!info) return zx::fail(info.error().wrap("failed to get info from path"));
  return info;
}

zx::Result<Info> StateAndInfoFromPath(std::string_view path) {
  auto info = OnOpenPath<Info>(path, [](const OpenResult& o) -> zx::Result<Info> {
    auto state = stateOf(o.Handle);
    if (!state) return zx::fail(state.error());
    // A plain item is a success with a default Info, not an error, and the placeholder-only
    // queries below are not tried on it.
    if (!cldapi::IsPlaceholder(*state)) return Info{};
    auto length = identityLength();
    if (!length) return zx::fail(length.error());
    auto standard = cldapi::GetPlaceholderStandardInfo(o.Handle, *length);
    if (!standard) return zx::fail(standard.error().wrap("failed to get placeholder standard info"));
    auto entry = entryOf(o.Handle);
    if (!entry) return zx::fail(entry.error());
    // The first value can be a constant because plain items returned above. The second is a
    // negation: a state for which IsNotInSync is true gives false here.
    return Info{true, !cldapi::IsNotInSync(*state), std::move(*standard), std::move(*entry)};
  });
  if (!info) return zx::fail(info.error().wrap("failed to get placeholder state and info from path"));
  return info;
}

}  // namespace zx::skyfold::placeholder
