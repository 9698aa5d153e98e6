/*
 * Pins the exact text that display() gives for connection errors, using a table of errors and
 * expected strings. Any change of wording, prefix or punctuation fails here.
 */
#include <gtest/gtest.h>

#include "quorval/mqtt/client.hpp"

namespace quorval::mqtt {
namespace {

TEST(ConnectionErrorText, EveryKindReadsAsCallersMatchIt) {
  using K = ConnectionError::Kind;
  // The error is written as kind, detail text and return code, and a row fills in only what its
  // kind shows.
  struct Case {
    ConnectionError error;
    std::string text;
  };
  // A refused connection prints the return code's name in backticks and takes no detail. The
  // websocket response row passes a detail that must not appear: its text ends after the colon and
  // space.
  const Case cases[] = {
      {{K::NetworkTimeout, "", {}}, "Network timeout"},
      {{K::Io, "Connection refused (os error 111)", {}}, "I/O: Connection refused (os error 111)"},
      {{K::Tls, "certificate verify failed", {}}, "TLS: certificate verify failed"},
      {{K::ConnectionRefused, "", ConnectReturnCode::NotAuthorized},
       "Connection refused, return code: `NotAuthorized`"},
      {{K::ConnectionRefused, "", ConnectReturnCode::BadUserNamePassword},
       "Connection refused, return code: `BadUserNamePassword`"},
      {{K::NotConnAck, "SubAck", {}}, "Expected ConnAck packet, received: SubAck"},
      {{K::MqttState, "x", {}}, "Mqtt state: x"},
      {{K::FlushTimeout, "", {}}, "Flush timeout"},
      {{K::RequestsDone, "", {}}, "Requests done"},
      {{K::InvalidUrl, "u", {}}, "Invalid Url: u"},
      {{K::Websocket, "w", {}}, "Websocket: w"},
      {{K::WebsocketConnect, "c", {}}, "Websocket Connect: c"},
      {{K::WebsocketResponse, "ignored", {}}, "Websocket response validation error: "},
  };
  for (const auto& c : cases)
    EXPECT_EQ(c.error.display(), c.text);
}

}  // namespace
}  // namespace quorval::mqtt
