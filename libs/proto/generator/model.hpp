#pragma once

// What the generator knows about one .proto file once it has been checked:
// each message's members in declaration order with the rule that encodes
// them, and the order in which the structs must be declared.

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace google::protobuf {
class Descriptor;
class FieldDescriptor;
class FileDescriptor;
class OneofDescriptor;
}  // namespace google::protobuf

namespace quorval::protogen {

enum class Rule {
  Singular,         // proto3 scalar without presence: written when not its default
  OptionalScalar,   // proto3 `optional` scalar: written whenever present
  OptionalMessage,  // message field: absent, or present (also when empty)
  RepeatedPacked,   // numeric list, written packed
  RepeatedScalar,   // list of strings or bytes, one occurrence per element
  RepeatedMessage,  // list of messages, one occurrence per element
  Map,              // entries with the key at tag 1 and the value at tag 2
  Oneof,            // at most one message arm
};

struct Member {
  Rule rule = Rule::Singular;
  const google::protobuf::FieldDescriptor* field = nullptr;  // null for a one-of
  const google::protobuf::OneofDescriptor* oneof = nullptr;  // set for a one-of
  std::string cpp_name;
  std::uint32_t first_tag = 0;  // where the member sits in encoding order
  bool masked = false;          // a credential: its debug text shows only whether it is set
};

struct MessagePlan {
  const google::protobuf::Descriptor* message = nullptr;
  std::vector<Member> members;  // declaration order
  bool encode_to_bytes = false;

  std::vector<const Member*> members_by_tag() const;
};

struct FilePlan {
  const google::protobuf::FileDescriptor* file = nullptr;
  std::vector<MessagePlan> messages;  // every message after the ones it holds by value
  // Fields whose message is held in a Box because the message contains
  // itself by value through them.
  std::set<const google::protobuf::FieldDescriptor*> boxed;
};

struct Options {
  std::set<std::string> encode_to_bytes;  // full proto names, "kesh.Envelope"
  std::set<std::string> masked;           // credential fields, "quorval.AnnouncePeerRequest.auth_token"
};

// Checks that the file uses only what the generator supports and plans it;
// on failure returns false with the reason in `error`.
bool plan_file(const google::protobuf::FileDescriptor& file, const Options& options, FilePlan& plan,
               std::string& error);

}  // namespace quorval::protogen
