/*
 * Checks that the payload of an incoming MQTT message is tested against the format of its kind,
 * and that a refusal names that kind. Each row pairs a message with the expected start of the
 * reason, or with none if it is accepted, and one test body handles both outcomes. Protobuf kinds
 * get an encoded message, no bytes or a truncated field; the agent inbox gets JSON text.
 */
#include "daemon/server/control_socket/inbound_check.hpp"

#include <gtest/gtest.h>

#include <string>

#include "quorval/proto/quorval/broadcast.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"

namespace keshd::daemon::server::control_socket {
namespace {

namespace incoming = mqtt::subscriber::incoming;
using mqtt::subscriber::Bytes;

Bytes bytes(std::string_view text) {
  return Bytes(text.begin(), text.end());
}

template <class Message>
Bytes encoded(const Message& message) {
  Bytes out;
  EXPECT_TRUE(message.encode(out).has_value());
  return out;
}

// A field 1 (length-delimited) that claims more bytes than follow.
const Bytes kTruncated{0x0a, 0x05, 'a'};

struct Case {
  const char* name;
  mqtt::subscriber::IncomingMessage message;
  std::optional<std::string> reason_prefix;  // none: accepted
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

class ValidateInbound : public ::testing::TestWithParam<Case> {};

TEST_P(ValidateInbound, ChecksThePayloadOfItsKind) {
  const Case& row = GetParam();
  const auto reason = validate_inbound_message(row.message);
  if (!row.reason_prefix) {
    EXPECT_EQ(reason, std::nullopt);
    return;
  }
  ASSERT_TRUE(reason.has_value());
  // Only the start is compared, so most rows do not depend on the decoder's wording. The broken
  // inbox object is the exception: its prefix includes column 6, the length of {"id": where the
  // text ends.
  EXPECT_TRUE(reason->starts_with(*row.reason_prefix)) << *reason;
  EXPECT_FALSE(reason->ends_with(": ")) << "the decoder's message follows";
}

quorval::RpcRequest sample_request() {
  quorval::RpcRequest r;
  r.request_id = "r";
  return r;
}

// No bytes at all are a valid protobuf message, so the empty RpcResponse passes. The inbox takes
// exactly one JSON value: blanks around it are fine, but "1 2" is refused. A SyncHint passes even
// with the truncated bytes, as its payload is not decoded here.
INSTANTIATE_TEST_SUITE_P(
    Kinds, ValidateInbound,
    ::testing::Values(
        Case{"rpc_request_ok", incoming::RpcRequest{"t", encoded(sample_request())}, std::nullopt},
        Case{"rpc_request_bad", incoming::RpcRequest{"t", kTruncated}, "invalid RpcRequest: "},
        Case{"rpc_response_ok", incoming::RpcResponse{"t", {}}, std::nullopt},
        Case{"rpc_response_bad", incoming::RpcResponse{"t", kTruncated}, "invalid RpcResponse: "},
        Case{"notify_ok", incoming::Notify{"a", encoded(quorval::Notify{})}, std::nullopt},
        Case{"notify_bad", incoming::Notify{"a", kTruncated}, "invalid Notify: "},
        Case{"live_ok", incoming::SessionLive{"s", encoded(quorval::LiveEventEnvelope{})}, std::nullopt},
        Case{"live_bad", incoming::SessionLive{"s", kTruncated}, "invalid LiveEventEnvelope: "},
        Case{"inbox_ok", incoming::Inbox{"a", bytes(R"( {"id":1} )")}, std::nullopt},
        Case{"inbox_bad", incoming::Inbox{"a", bytes(R"({"id":)")},
             "invalid agent inbox JSON: EOF while parsing a value at line 1 column 6"},
        Case{"inbox_two_values", incoming::Inbox{"a", bytes("1 2")}, "invalid agent inbox JSON: "},
        Case{"sync_hint_unchecked", incoming::SyncHint{"team", "knowledge", kTruncated}, std::nullopt},
        Case{"runtime_command_unchecked", incoming::RuntimeCommand{}, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace keshd::daemon::server::control_socket
