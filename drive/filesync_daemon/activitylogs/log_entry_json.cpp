// The JSON form of log entries. Each record lists its keys once, in `fields`; decoding and
// encoding walk that list. Decoding follows the payload writers' rules: an absent key leaves
// the field as it is, null leaves a scalar as it is and a list or map unset, a value of another
// type fails the entry, unknown keys are ignored.

#include <fmt/format.h>

#include <limits>
#include <source_location>
#include <nlohmann/json.hpp>
#include <type_traits>

#include "common/base64.hpp"
#include "drive/filesync_daemon/activitylogs/log_entry.hpp"
#include "drive/filesync_daemon/logging/logging.hpp"

namespace zx::activitylogs {

namespace {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

// A failed decoding; it never leaves this file.
struct DecodeError {
  // Ends up as the error message of the parse result and as the `err` field in the log.
  std::string text;
};

// Names the JSON kind and the wanted type but never the value, which is decrypted content. A
// number in a string field gives "json: cannot unmarshal number into a value of type string".
[[noreturn]] void wrongType(const json& v, std::string_view type) {
  throw DecodeError{fmt::format("json: cannot unmarshal {} into a value of type {}", v.type_name(), type)};
}

// Only a view, so the caller's string must outlive the decoding.
struct DecodeContext {
  std::string_view userID;
};

// ---- the keys of each record ----

template <class R, class T>
concept Record = std::is_same_v<std::remove_const_t<R>, T>;

// The keys of record T in the order they are written, for the decoder and the encoder alike
// (V), over a record that may be const (R).
#define RECORD_FIELDS(T)        \
  template <class V, class R>   \
    requires Record<R, T>       \
  void fields(V& v, R& r)

// The Record constraint lets only the overload for exactly this type match; without it every
// `fields` template would fit every record and the call would be ambiguous. A member missing from
// its list is neither read nor written.
RECORD_FIELDS(lockInfo) {
  v("deleted", r.Deleted);
  v("lock_by_user_id", r.LockByUserID);
  v("lock_by_user_name", r.LockByUserName);
  v("lock_time", r.LockTime);
  v("lock_using_device", r.LockUsingDevice);
}

RECORD_FIELDS(Devices) {
  v("device_id", r.DeviceID);
  v("device_name", r.DeviceName);
  v("platform", r.Platform);
  v("valid_until", r.ValidUntil);
  v("last_access_attempt", r.LastAccessAttempt);
  v("last_access_success", r.LastAccessSuccess);
  v("is_active", r.IsActive);
  v("lock_info", r.LockInfo);
}

RECORD_FIELDS(entityMetadata) {
  v("role", r.Role);
  v("department", r.Department);
}

RECORD_FIELDS(UserInfo) {
  v("user_id", r.UserID);
  v("display_name", r.DisplayName);
  v("collection_id", r.CollectionID);
  v("default_collection_id", r.DefaultCollectionID);
  v("entity_id", r.EntityID);
  v("entity_metadata", r.EntityMetadata);
  v("account_version", r.AccountVersion);
  v("admin", r.Admin);
  v("deleted", r.Deleted);
  v("claimed", r.Claimed);
  v("devices", r.Devices);
}

RECORD_FIELDS(CollectionName) {
  v("content", r.Content);
  v("key_version", r.KeyVersion);
}

RECORD_FIELDS(WrappedKey) {
  v("wrapped_key", r.WrappedKey);
  v("key_version", r.KeyVersion);
}

RECORD_FIELDS(block) {
  v("id", r.ID);
  v("key_version", r.KeyVersion);
  v("wrapped_key", r.WrappedKey);
}

RECORD_FIELDS(Grantee) {
  v("account_version", r.AccountVersion);
  v("expiration_time", r.ExpirationTime);
  v("key_version", r.KeyVersion);
  v("user_id", r.UserID);
  v("view_only", r.ViewOnly);
}

RECORD_FIELDS(Permission) {
  v("key_version", r.KeyVersion);
  v("role", r.Role);
}

RECORD_FIELDS(ACL) {
  v("grantees", r.Grantees);
  v("permissions", r.Permissions);
}

RECORD_FIELDS(Node) {
  v("collection_id", r.CollectionID);
  v("id", r.ID);
  v("name", r.Name);
  v("version", r.Version);
  v("type", r.Type);
  v("parent_id", r.ParentID);
  v("deleted?", r.Deleted);
  v("latest?", r.Latest);
  v("wrapped_dir_key", r.WrappedDirKey);
  v("parent_dir_key", r.ParentDirKey);
  v("blocks", r.Blocks);
  v("linked_collection_id", r.LinkedCollectionID);
  v("read_key_node_id", r.ReadKeyNodeID);
  v("maintainer_id", r.MaintainerID);
  v("acl", r.ACL);
}

RECORD_FIELDS(attachmentInfo) {
  v("name", r.Name);
  v("size", r.Size);
  v("block_ids", r.BlockIds);
}

RECORD_FIELDS(messageBody) {
  v("block_ids", r.BlockIds);
  v("size", r.Size);
}

RECORD_FIELDS(MessageInfo) {
  v("attachments", r.Attachments);
  v("body", r.Body);
  v("collection_id", r.RecipientCollID);
  v("flags", r.Flags);
  v("in_reply_to", r.InReplyTo);
  v("message_id", r.MessageID);
  v("private_metadata", r.PrivateMetadata);
  v("protocol_version", r.ProtocolVersion);
  v("references", r.References);
  v("timestamp", r.Timestamp);
}

RECORD_FIELDS(Approver) {
  v("user_id", r.UserID);
  v("account_version", r.AccountVersion);
  v("required", r.Required);
  v("display_name", r.DisplayName);
  v("key_version", r.KeyVersion);
}

RECORD_FIELDS(ApprovalGroup) {
  v("approvers", r.Approvers);
  v("id", r.ID);
  v("name", r.Name);
  v("optionals_required", r.OptionalsRequired);
  // Nullable<std::string> selects the byte overloads, so this version travels as base64, unlike
  // the plain text version of a Node.
  v("version", r.Version);
}

RECORD_FIELDS(Updates) {
  v("op", r.Op);
  v("new_name", r.NewName);
}

RECORD_FIELDS(AddedData) {
  v("filename", r.FileName);
  v("path", r.Path);
  v("is_shared", r.IsShared);
  v("type", r.Type);
}

RECORD_FIELDS(AgRequest) {
  v("type", r.Type);
  v("requester", r.Requester);
  v("device_id", r.DeviceID);
  // A string that itself contains JSON. It stays text here and is decoded separately by
  // ParseAgRequestPayload.
  v("payload", r.Payload);
  v("timestamp", r.Timestamp);
  v("expiration", r.Expiration);
  v("protocol_version", r.ProtocolVersion);
  v("status", r.Status);
}

RECORD_FIELDS(agRequestUsers) {
  v("user_id", r.UserID);
  v("key_version", r.KeyVersion);
}

RECORD_FIELDS(agRequestData) {
  v("include_logs", r.IncludeLogs);
  v("include_files", r.IncludeFiles);
  v("include_org_acl_report", r.IncludeACLReport);
  v("include_emails", r.IncludeEmails);
  v("users", r.Users);
}

RECORD_FIELDS(AgRequestPayload) {
  v("user_id", r.UserID);
  v("data", r.Data);
}

RECORD_FIELDS(ACLChanges) {
  v("user_id", r.UserID);
  v("roles", r.Roles);
  v("change", r.Change);
}

// decodeWithSingleMessageInfo picks out `collection_name` and `message_info` by these key texts,
// so a change to either must be made there as well.
RECORD_FIELDS(LogMetadata) {
  v("version", r.Version);
  v("collection_name", r.CollectionName);
  // Values of `info` may be of any JSON kind, while each value of `list_info` must be a list of
  // strings or null; a bare string there fails the metadata.
  v("info", r.Info);
  v("list_info", r.ListInfo);
  v("nodes", r.Nodes);
  v("users", r.Users);
  v("message_info", r.MessageInfo);
  v("approval_group", r.ApprovalGroup);
  v("updates", r.Updates);
  v("devices", r.Devices);
  v("added_data", r.AddedData);
  v("ag_request", r.AGRequest);
  v("acl_changes", r.ACLChanges);
}

// LogEntry has no decoder of its own, so an absent `user_info` or `metadata` keeps the plain
// struct defaults: lists unset, Claimed false. A null one does reach its own decoder and gets the
// defaults set there, such as Claimed true.
RECORD_FIELDS(LogEntry) {
  v("topic", r.Topic);
  v("action", r.Action);
  v("user_info", r.UserInfo);
  v("metadata", r.Metadata);
  v("idx", r.Idx);
  v("entry_ts", r.EntryTS);
  v("collection_id", r.CollID);
  v("notification", r.Notification);
  v("priority_level", r.PriorityLevel);
  v("global_idx", r.GlobalIdx);
}

#undef RECORD_FIELDS

// ---- decoding ----

void decode(const json& v, std::string& out, DecodeContext& ctx);
void decode(const json& v, bool& out, DecodeContext& ctx);
void decode(const json& v, std::int64_t& out, DecodeContext& ctx);
void decode(const json& v, std::uint64_t& out, DecodeContext& ctx);
void decode(const json& v, JsonValue& out, DecodeContext& ctx);
void decode(const json& v, Nullable<std::string>& out, DecodeContext& ctx);
void decode(const json& v, collection::PathNode& out, DecodeContext& ctx);
void decode(const json& v, UserInfo& out, DecodeContext& ctx);
void decode(const json& v, ACLChanges& out, DecodeContext& ctx);
void decode(const json& v, LogMetadata& out, DecodeContext& ctx);
template <class T>
void decode(const json& v, List<T>& out, DecodeContext& ctx);
template <class T>
void decode(const json& v, Nullable<std::map<std::string, T>>& out, DecodeContext& ctx);
// Catches each type without an overload of its own and treats it as a record with `fields`. The
// plain functions win over it on an equal match, and the list and map templates win as the more
// specialised ones.
template <class R>
void decode(const json& v, R& out, DecodeContext& ctx);

struct Decoder {
  const json& object;
  DecodeContext& ctx;
  template <class T>
  void operator()(const char* key, T& field) {
    // The lookup starts from the record's keys, not the object's, which is why unknown keys are
    // never seen.
    auto it = object.find(key);
    if (it != object.end()) decode(*it, field, ctx);
  }
};

// Reads an object's keys into the record; null leaves it as it is.
template <class R, class Fields>
void decodeObject(const json& v, R& out, DecodeContext& ctx, Fields&& walk) {
  // Null returns before the kind check, so a nested record given as null is accepted and keeps its
  // values.
  if (v.is_null()) return;
  if (!v.is_object()) wrongType(v, "object");
  Decoder d{v, ctx};
  walk(d, out);
}

template <class R>
void decode(const json& v, R& out, DecodeContext& ctx) {
  decodeObject(v, out, ctx, [](Decoder& d, R& r) { fields(d, r); });
}

void decode(const json& v, std::string& out, DecodeContext&) {
  if (v.is_null()) return;
  if (!v.is_string()) wrongType(v, "string");
  out = v.get<std::string>();
}

void decode(const json& v, bool& out, DecodeContext&) {
  if (v.is_null()) return;
  if (!v.is_boolean()) wrongType(v, "bool");
  out = v.get<bool>();
}

void decode(const json& v, std::int64_t& out, DecodeContext&) {
  if (v.is_null()) return;
  // The parser stores non-negative integers as unsigned, and is_number_integer accepts those too.
  // Without this check 9223372036854775808 would pass and turn into a negative number.
  if (v.is_number_unsigned() && v.get<std::uint64_t>() > std::uint64_t(std::numeric_limits<std::int64_t>::max()))
    wrongType(v, "int64");
  // Also rejects numbers with a fraction or exponent, even 1.0, since the parser keeps them as
  // floating point.
  if (!v.is_number_integer()) wrongType(v, "int64");
  out = v.get<std::int64_t>();
}

void decode(const json& v, std::uint64_t& out, DecodeContext&) {
  if (v.is_null()) return;
  // A negative number such as -1 is stored as signed and fails here instead of wrapping to a huge
  // value.
  if (!v.is_number_unsigned()) wrongType(v, "uint64");
  out = v.get<std::uint64_t>();
}

// Accepts every kind, null included, which is kept as the text `null`. Objects come out with their
// keys sorted: {"b":1,"a":2} is stored as {"a":2,"b":1}.
void decode(const json& v, JsonValue& out, DecodeContext&) { out.json = v.dump(); }

// Bytes travel as standard base64.
void decode(const json& v, Nullable<std::string>& out, DecodeContext&) {
  if (v.is_null()) {
    out.clear();
    out.null = true;
    return;
  }
  if (!v.is_string()) wrongType(v, "[]uint8");
  auto bytes = base64::decode(v.get<std::string>());
  if (!bytes) throw DecodeError{bytes.error().message()};
  out.assign(*bytes);
  out.null = false;
}

void decode(const json& v, collection::PathNode& out, DecodeContext& ctx) {
  if (v.is_null()) return;
  // The node decodes itself from text, so the value is dumped again for it. A null node returns
  // above and gets no user id.
  out.UserID = std::string(ctx.userID);
  if (auto st = out.UnmarshalJSON(v.dump()); !st) throw DecodeError{st.error().message()};
}

template <class T>
void decode(const json& v, List<T>& out, DecodeContext& ctx) {
  // A list replaces what was there before; nothing is appended to old elements.
  out.clear();
  if (v.is_null()) {
    out.null = true;
    return;
  }
  if (!v.is_array()) wrongType(v, "array");
  out.null = false;
  out.reserve(v.size());
  for (const auto& e : v) {
    // Each element starts from its defaults and a null element keeps them, so the length is
    // preserved: ["a", null] becomes "a" and an empty string.
    T element{};
    decode(e, element, ctx);
    out.push_back(std::move(element));
  }
}

template <class T>
void decode(const json& v, Nullable<std::map<std::string, T>>& out, DecodeContext& ctx) {
  if (v.is_null()) {
    out.clear();
    out.null = true;
    return;
  }
  if (!v.is_object()) wrongType(v, "object");
  // Unlike a list, a map is not cleared first: keys already in `out` stay unless the object has
  // them too. The metadata decoders start with empty maps.
  out.null = false;
  for (const auto& [key, value] : v.items()) {
    T element{};
    decode(value, element, ctx);
    out.insert_or_assign(key, std::move(element));
  }
}

// The records below decode themselves: they start from their own defaults and log their
// failure. The logs carry sizes only, since the text is decrypted content.
template <class Step>
void logFailure(const json& v, DecodeContext& ctx, logging::Level level, std::string_view message, Step&& step) {
  // Logs the failure and throws it on, so a bad nested record is reported at each level that uses
  // this wrapper and still fails the whole entry. The size is that of the value's compact text,
  // not of the original payload.
  try {
    step();
  } catch (const DecodeError& e) {
    logging::UserField(std::string(ctx.userID))
        .WithField("err", e.text)
        .WithField("size", static_cast<std::uint64_t>(v.dump().size()))
        .Log(level, message, std::source_location::current());
    throw;
  }
}

void decode(const json& v, UserInfo& out, DecodeContext& ctx) {
  // Filled apart from `out`, which changes only when the whole record decodes. A given `devices`
  // of null sets the flag again and is written back as null; an absent one stays [].
  UserInfo u;
  u.Claimed = true;
  u.Devices.null = false;
  logFailure(v, ctx, logging::Level::Error, "Unable to unmarshal userInfo into struct. bytes:",
             [&] { decodeObject(v, u, ctx, [](Decoder& d, UserInfo& r) { fields(d, r); }); });
  out = std::move(u);
}

void decode(const json& v, ACLChanges& out, DecodeContext& ctx) {
  // Same scheme as for UserInfo: a private copy with its own default, moved out on success.
  ACLChanges c;
  c.Roles.null = false;
  logFailure(v, ctx, logging::Level::Error, "Unable to unmarshal aclChanges into struct",
             [&] { decodeObject(v, c, ctx, [](Decoder& d, ACLChanges& r) { fields(d, r); }); });
  out = std::move(c);
}

// Some writers put a single message object under `message_info`; such metadata has no
// collection name and no defaults.
LogMetadata decodeWithSingleMessageInfo(const json& v, DecodeContext& ctx) {
  // Lists and maps keep `null` set here, so those absent from the payload are written as null,
  // where the usual decoding writes [] or {}.
  LogMetadata m;
  MessageInfo single;
  decodeObject(v, m, ctx, [&](Decoder& d, LogMetadata& r) {
    // Takes the Decoder's place in the walk over `fields` and passes on all keys but two. The key
    // is compared as a string_view because comparing the char pointers would not compare the text.
    auto others = [&](const char* key, auto& field) {
      const std::string_view k = key;
      if (k != "collection_name" && k != "message_info") d(key, field);
    };
    fields(others, r);
    // Must be an object or null here. A payload whose `message_info` is a list and whose first
    // decoding failed elsewhere therefore fails again.
    d("message_info", single);
  });
  m.MessageInfo.null = false;
  // Added even when the key is absent or null, so this form always has exactly one message,
  // possibly with default values.
  m.MessageInfo.push_back(std::move(single));
  return m;
}

void decode(const json& v, LogMetadata& out, DecodeContext& ctx) {
  LogMetadata m;
  // These defaults make a list that is absent from given metadata come out as [] and an absent map
  // as {}. The path in AddedData is not among them, so it stays null until something fills it.
  m.Info.null = m.ListInfo.null = false;
  m.Nodes.null = m.Users.null = m.MessageInfo.null = m.ApprovalGroup.null = false;
  m.Updates.null = m.Devices.null = m.AGRequest.null = m.ACLChanges.null = false;
  // The failure of the first attempt is swallowed and its half-filled `m` dropped; the second
  // attempt starts afresh from the same JSON.
  try {
    logFailure(v, ctx, logging::Level::Warning, "Unable to unmarshal logMetadata into struct",
               [&] { decodeObject(v, m, ctx, [](Decoder& d, LogMetadata& r) { fields(d, r); }); });
    out = std::move(m);
    return;
  } catch (const DecodeError&) {
  }
  // Only this attempt's failure reaches the caller. A wrong type inside an element of `users`
  // fails both attempts, so it logs four records: the user's error and the metadata's warning,
  // each twice.
  logFailure(v, ctx, logging::Level::Warning, "Unable to unmarshal logMetadataWithSingleMessageInfo into struct",
             [&] { out = decodeWithSingleMessageInfo(v, ctx); });
}

template <class R>
Result<R> parseRecord(std::string_view text, std::string_view userID) {
  // With exceptions turned off, bad text gives a discarded value instead of a throw. The text
  // `null` is valid JSON and yields a record with its defaults, while `[]` fails as not being an
  // object.
  auto j = json::parse(text, nullptr, false);
  if (j.is_discarded()) return fail("payload is not valid JSON");
  DecodeContext ctx{userID};
  R out{};
  try {
    decode(j, out, ctx);
  } catch (const DecodeError& e) {
    return fail(e.text);
  }
  return out;
}

// ---- encoding ----

ojson encode(const std::string& v) { return v; }
ojson encode(bool v) { return v; }
ojson encode(std::int64_t v) { return v; }
ojson encode(std::uint64_t v) { return v; }
// An overload for a new field type must be declared above Encoder. Its call passes the field
// alone, so lookup by argument does not reach into this unnamed namespace for types that live
// outside it.
ojson encode(const JsonValue& v);
ojson encode(const Nullable<std::string>& v);
ojson encode(const collection::PathNode& v);
template <class T>
ojson encode(const List<T>& v);
template <class T>
ojson encode(const Nullable<std::map<std::string, T>>& v);
template <class R>
ojson encode(const R& r);

struct Encoder {
  ojson& object;
  template <class T>
  void operator()(const char* key, const T& field) {
    // An ordered_json object keeps the order of insertion, so the output follows the order of
    // `fields`.
    object[key] = encode(field);
  }
};

template <class R>
ojson encode(const R& r) {
  ojson out = ojson::object();
  Encoder e{out};
  fields(e, r);
  return out;
}

ojson encode(const JsonValue& v) {
  auto j = ojson::parse(v.json, nullptr, false);
  // Text that does not parse, including the empty text of a default JsonValue, is written as null
  // and does not fail the entry.
  return j.is_discarded() ? ojson() : j;
}

ojson encode(const Nullable<std::string>& v) {
  if (v.writtenAsNull()) return nullptr;
  return base64::encode(std::string_view(v));
}

ojson encode(const collection::PathNode& v) { return ojson::parse(v.MarshalJSON()); }

template <class T>
ojson encode(const List<T>& v) {
  if (v.writtenAsNull()) return nullptr;
  ojson out = ojson::array();
  for (const auto& e : v) out.push_back(encode(e));
  return out;
}

template <class T>
ojson encode(const Nullable<std::map<std::string, T>>& v) {
  if (v.writtenAsNull()) return nullptr;
  ojson out = ojson::object();
  // The map iterates by key, so these keys are written sorted, whatever order the payload had.
  for (const auto& [key, value] : v) out[key] = encode(value);
  return out;
}

// Names come from decryption and may hold bytes that are not UTF-8; those become U+FFFD.
std::string dump(const ojson& j) { return j.dump(-1, ' ', false, ojson::error_handler_t::replace); }

}  // namespace

std::optional<std::string> AsText(const JsonValue& v) {
  auto j = json::parse(v.json, nullptr, false);
  // A discarded parse result is not a string either, so invalid text also gives none. AsBool
  // relies on the same.
  if (!j.is_string()) return std::nullopt;
  return j.get<std::string>();
}

std::optional<bool> AsBool(const JsonValue& v) {
  auto j = json::parse(v.json, nullptr, false);
  if (!j.is_boolean()) return std::nullopt;
  return j.get<bool>();
}

// The stored text "abc" in quotes comes back without them, while 42, true and null come back as
// they are stored.
std::string Readable(const JsonValue& v) {
  if (auto text = AsText(v)) return *text;
  return v.json;
}

Result<LogEntry> ParseLogEntry(std::string_view text, std::string_view userID) {
  return parseRecord<LogEntry>(text, userID);
}

Result<AgRequestPayload> ParseAgRequestPayload(std::string_view text) {
  // No user id is needed: nothing in this payload holds a path node or a record that logs its own
  // failure.
  return parseRecord<AgRequestPayload>(text, {});
}

std::string MarshalJSON(const LogEntry& entry) { return dump(encode(entry)); }

std::string MarshalJSON(const LogResponse& response) {
  // Made an array explicitly, because a default ojson value is null and would be written that way
  // for an empty response.
  ojson entries = ojson::array();
  for (const auto& e : response.LogEntries) entries.push_back(encode(e));
  ojson out = ojson::object();
  out["log_entries"] = std::move(entries);
  return dump(out);
}

}  // namespace zx::activitylogs
