/*
 * Pins the texts that a KeshError gives: message() for display, source() for the cause alone, and
 * debug_string() for a structured form. A message is the prefix of the alternative followed by its
 * text or by the message of the error it wraps. source() repeats the wrapped message without the
 * prefix, and is empty for alternatives that hold only text.
 */
#include "core/error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "quorval/transport/publisher.hpp"

namespace keshd {
namespace {

using quorval::transport::publisher::PublisherError;

// One error with its expected message and cause; source is nullopt where the alternative wraps no
// other error.
struct TextCase {
  KeshError error;
  std::string message;
  std::optional<std::string> source;
};

TEST(KeshErrorTest, ShowsEachAlternativeWithItsCause) {
  quorval::proto::DecodeError decode("invalid wire type value: 7");
  // push puts the place before the description, so the decode text reads "Envelope.body: invalid
  // wire type value: 7".
  decode.push("Envelope", "body");
  const std::vector<TextCase> cases = {
      {KeshError::config("parse /h/daemon.toml: bad key"), "config error: parse /h/daemon.toml: bad key",
       std::nullopt},
      {KeshError::agent(""), "agent error: ", std::nullopt},
      {KeshError::auth(""), "auth error: ", std::nullopt},
      {KeshError::ipc(""), "ipc error: ", std::nullopt},
      {kesh_error::Mqtt{MqttRequestError{"request queue closed"}}, "mqtt error: request queue closed",
       "request queue closed"},
      {kesh_error::Transport{PublisherError::unavailable("offline")},
       "transport error: transport unavailable: offline", "transport unavailable: offline"},
      {kesh_error::ProtoEncode{quorval::proto::EncodeError{10, 4}},
       "proto encode error: failed to encode Protobuf message; insufficient buffer capacity (required: 10, "
       "remaining: 4)",
       "failed to encode Protobuf message; insufficient buffer capacity (required: 10, remaining: 4)"},
      {kesh_error::ProtoDecode{decode},
       "proto decode error: failed to decode Protobuf message: Envelope.body: invalid wire type value: 7",
       "failed to decode Protobuf message: Envelope.body: invalid wire type value: 7"},
  };
  // The optionals are compared whole: an empty string as cause would not pass for nullopt.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.message(), c.message);
    EXPECT_EQ(c.error.source(), c.source) << c.message;
  }
}

TEST(KeshErrorTest, IoErrorShowsTheSystemTextTwice) {
  // ENOENT is number 2, and the text shown is the system's own followed by that number. The debug
  // form below keeps the code and the text as separate fields and drops the suffix.
  const KeshError error = KeshError::io({ENOENT, std::system_category()});
  EXPECT_EQ(error.message(), "io error: No such file or directory (os error 2)");
  EXPECT_EQ(error.source(), "No such file or directory (os error 2)");
  EXPECT_EQ(error.debug_string(), "Io(Os { code: 2, message: \"No such file or directory\" })");
}

TEST(KeshErrorTest, DebugFormNamesTheAlternative) {
  // Quotes and line ends inside the text are escaped, so the output is Config("say \"hi\"\n") on a
  // single line.
  EXPECT_EQ(KeshError::config("say \"hi\"\n").debug_string(), "Config(\"say \\\"hi\\\"\\n\")");
  EXPECT_EQ(KeshError(kesh_error::Transport{PublisherError::mqtt("refused")}).debug_string(),
            "Transport(Mqtt(\"refused\"))");
  EXPECT_EQ(KeshError(kesh_error::ProtoEncode{quorval::proto::EncodeError{3, 1}}).debug_string(),
            "ProtoEncode(EncodeError { required: 3, remaining: 1 })");
}

TEST(KeshErrorTest, CopiesAndMovesKeepTheWrappedError) {
  KeshError original = kesh_error::Transport{PublisherError::mqtt("refused")};
  // Covers copy construction, move construction and assignment onto an object that already holds
  // an error. original is not read after the move, as nothing is promised about its content.
  KeshError copy = original;
  KeshError moved = std::move(original);
  copy = moved;
  EXPECT_EQ(copy.message(), "transport error: mqtt client error: refused");
  EXPECT_EQ(moved.source(), "mqtt client error: refused");
}

}  // namespace
}  // namespace keshd
