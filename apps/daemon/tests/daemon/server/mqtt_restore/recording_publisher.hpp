#pragma once

// A MessagePublisher that records every call as one line ("subscribe <topic>",
// "subscribe_optional <topic>", "unsubscribe <topic>", "publish <topic>
// retained|plain"), keeps the payloads, refuses the topics it is told to, and
// runs `on_call` before answering (to replace a generation mid-call).

#include <boost/asio/awaitable.hpp>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "quorval/transport/publisher.hpp"

namespace keshd::daemon::server::mqtt_restore::testing {

using quorval::transport::publisher::PublisherError;
using quorval::transport::publisher::PublisherResult;
using quorval::transport::publisher::QoS;

class RecordingPublisher final : public quorval::transport::publisher::MessagePublisher {
 public:
  std::vector<std::string> calls;
  std::map<std::string, std::vector<std::uint8_t>> payloads;
  std::map<std::string, PublisherError> refusals;  // by topic
  std::function<void(const std::string& call)> on_call;

  boost::asio::awaitable<PublisherResult> publish(std::string topic, std::vector<std::uint8_t> payload,
                                                  bool retain, bool) override {
    payloads[topic] = std::move(payload);
    co_return answer("publish " + topic + (retain ? " retained" : " plain"), topic);
  }
  boost::asio::awaitable<PublisherResult> subscribe(std::string topic, QoS qos) override {
    co_return answer("subscribe " + topic + qos_suffix(qos), topic);
  }
  boost::asio::awaitable<PublisherResult> subscribe_optional(std::string topic, QoS qos) override {
    co_return answer("subscribe_optional " + topic + qos_suffix(qos), topic);
  }
  boost::asio::awaitable<PublisherResult> unsubscribe(std::string topic) override {
    co_return answer("unsubscribe " + topic, topic);
  }

 private:
  static std::string qos_suffix(QoS qos) { return qos == QoS::AtLeastOnce ? "" : " (qos not 1)"; }

  PublisherResult answer(std::string call, const std::string& topic) {
    calls.push_back(call);
    if (on_call) on_call(call);
    auto refused = refusals.find(topic);
    if (refused != refusals.end()) return std::unexpected(refused->second);
    return {};
  }
};

}  // namespace keshd::daemon::server::mqtt_restore::testing
