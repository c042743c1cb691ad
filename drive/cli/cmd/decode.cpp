// The decode command: one base64 message of the collection protocol, as logs and captured
// traffic carry it, printed as indented JSON; the type is named or detected.

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/dynamic_message.h>
#include <google/protobuf/message.h>

#include "common/base64.hpp"
#include "drive/cli/cmd/commands.hpp"
#include "drive/cli/cmd/proto_json.hpp"
#include "proto/collections.pb.h"

namespace zx::cmd {
namespace {

namespace pb = ::collection;
using google::protobuf::Descriptor;

struct protoType {
  const char* name;
  const Descriptor* (*descriptor)();
};

// Walked in this order, so that detection and the listing are the same on every run.
const std::vector<protoType>& protoTypeRegistry() {
  static const std::vector<protoType> registry = {
      {"collection.FSWrappedKey", pb::FSWrappedKey::descriptor},
      {"collection.SealedContent", pb::SealedContent::descriptor},
      {"collection.FSEnvelope", pb::FSEnvelope::descriptor},
      {"collection.FSRequest", pb::FSRequest::descriptor},
      {"collection.FSMessage", pb::FSMessage::descriptor},
      {"collection.Node", pb::Node::descriptor},
      {"collection.SyncRule", pb::SyncRule::descriptor},
      {"collection.FSRequest.Upload", pb::FSRequest_Upload::descriptor},
      {"collection.FSRequest.Create", pb::FSRequest_Create::descriptor},
      {"collection.FSRequest.Delete", pb::FSRequest_Delete::descriptor},
      {"collection.FSRequest.Update", pb::FSRequest_Update::descriptor},
      {"collection.FSMessage.File", pb::FSMessage_File::descriptor},
      {"collection.FSMessage.Dir", pb::FSMessage_Dir::descriptor},
      {"collection.FSMessage.Link", pb::FSMessage_Link::descriptor},
      {"collection.FSMessage.Snapshot", pb::FSMessage_Snapshot::descriptor},
      {"collection.FSMessage.Block", pb::FSMessage_Block::descriptor},
      {"collection.FSMessage.Notification", pb::FSMessage_Notification::descriptor},
      {"collection.Node.Grant", pb::Node_Grant::descriptor},
      {"collection.Node.Grantee", pb::Node_Grantee::descriptor},
  };
  return registry;
}

[[noreturn]] void failWith(const std::string& text) {
  std::cerr << text << std::flush;
  std::exit(1);
}

void listTypes() {
  std::cout << "Available protobuf types:\n";
  std::vector<std::string> groups;
  for (const auto& t : protoTypeRegistry()) {
    std::string_view name = t.name;
    auto dot = name.find('.');
    if (dot == std::string_view::npos) continue;
    std::string group(name.substr(0, dot));
    if (std::find(groups.begin(), groups.end(), group) == groups.end()) groups.push_back(group);
  }
  for (const auto& group : groups) {
    std::cout << "\n" << group << " package:\n";
    for (const auto& t : protoTypeRegistry()) {
      if (std::string_view(t.name).starts_with(group + ".")) std::cout << "  - " << t.name << "\n";
    }
  }
  std::cout << std::flush;
}

std::unique_ptr<google::protobuf::Message> newMessage(const protoType& t) {
  return std::unique_ptr<google::protobuf::Message>(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(t.descriptor())->New());
}

// Fields holding a value, a set oneof once; kept unknown fields count as one more.
int setFieldCount(const google::protobuf::Message& m) {
  std::vector<const google::protobuf::FieldDescriptor*> fields;
  m.GetReflection()->ListFields(m, &fields);
  return static_cast<int>(fields.size()) + (m.GetReflection()->GetUnknownFields(m).empty() ? 0 : 1);
}

void decodeOne(const std::string& text, const std::string& typeName) {
  auto bytes = base64::decode(text);
  if (!bytes) failWith(fmt::format("Error decoding base64 data: {}\n", bytes.error().message()));

  if (!typeName.empty()) {
    const auto& registry = protoTypeRegistry();
    auto it = std::find_if(registry.begin(), registry.end(), [&](const protoType& t) { return t.name == typeName; });
    if (it == registry.end()) {
      failWith(fmt::format("Unknown protobuf type: {}\nUse --list to see supported types\n", typeName));
    }
    auto m = newMessage(*it);
    if (auto st = ParseProtoMessage(*bytes, *m); !st) {
      failWith(fmt::format("Error unmarshaling protobuf as {}: {}\n", typeName, st.error().message()));
    }
    auto json = ProtoToJSON(*m);
    if (!json) failWith(fmt::format("Error marshaling to JSON: {}\n", json.error().message()));
    std::cout << *json << std::endl;
    return;
  }

  std::string lastErr = "<nil>";
  for (const auto& t : protoTypeRegistry()) {
    auto m = newMessage(t);
    if (auto st = ParseProtoMessage(*bytes, *m); !st) {
      lastErr = st.error().message();
      continue;
    }
    if (setFieldCount(*m) == 0) continue;
    auto json = ProtoToJSON(*m);
    if (!json) continue;
    std::cout << "Detected type: " << t.name << "\n\n" << *json << std::endl;
    return;
  }
  failWith(fmt::format(
      "Could not auto-detect protobuf type. Please specify with --type flag.\nLast error: {}\nUse --list to see "
      "supported types\n",
      lastErr));
}

}  // namespace

void addDecodeCommand(CLI::App& root, const Invocation&, Status& outcome) {
  struct flags {
    std::string protoType;
    bool listTypes = false;
    std::vector<std::string> args;
  };
  auto f = std::make_shared<flags>();
  auto* sub = root.add_subcommand("decode", "Decode a base64-encoded protobuf message");
  sub->description(
      "Decode a base64-encoded protobuf message to a human-readable JSON format. If no type is specified, it will "
      "try to autodetect the type.\n\nExamples:\n    client decode \"BASE64_ENCODED_STRING\"\n    client decode "
      "--type=collection.FSWrappedKey \"BASE64_ENCODED_STRING\"\n    client decode --list");
  sub->add_option("--type", f->protoType,
                  "Protobuf message type (optional): Use format 'package.MessageType' or "
                  "'package.ParentType.NestedType'");
  sub->add_flag("--list", f->listTypes, "List all available protobuf types");
  sub->add_option("base64_string", f->args)->group("");
  sub->callback([f, &outcome] {
    if (f->listTypes) {
      listTypes();
      return;
    }
    if (f->args.size() != 1) {
      outcome = fail(Error(kErrUsage, "requires exactly one base64-encoded string argument"));
      return;
    }
    decodeOne(f->args.front(), f->protoType);
  });
}

}  // namespace zx::cmd
