#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "quorval/testing/subprocess.hpp"

namespace quorval::testing {

// How the command-line clients reach a listener: host and port, plus any
// TLS or login arguments ("--cafile", "-u", "-P").
struct ClientTarget {
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
  std::vector<std::string> extra;
};

inline std::vector<std::string> client_argv(const std::string& program, const ClientTarget& target) {
  std::vector<std::string> argv = {program, "-h", target.host, "-p", std::to_string(target.port)};
  argv.insert(argv.end(), target.extra.begin(), target.extra.end());
  return argv;
}

inline RunResult publish(const ClientTarget& target, const std::string& topic, const std::string& message) {
  auto argv = client_argv("mosquitto_pub", target);
  argv.insert(argv.end(), {"-t", topic, "-m", message});
  return run(argv, {.timeout = std::chrono::seconds(20)});
}

// A mosquitto_sub waiting for one message; ready() once the broker has
// confirmed the subscription, so nothing published afterwards is missed.
class Subscriber {
 public:
  Subscriber(const ClientTarget& target, const std::string& topic)
      : child_(Child::spawn(with_topic(client_argv("mosquitto_sub", target), topic))) {}

  bool ready() { return child_.wait_for_output("SUBACK", std::chrono::seconds(10)); }

  // Waits for the client to end (after its one message or its time-out) and
  // returns everything it printed, one line per element.
  std::vector<std::string> finish() {
    auto result = child_.wait(std::chrono::seconds(30));
    if (!result) return {"<mosquitto_sub still running>"};
    std::vector<std::string> lines;
    std::string text = result->out + result->err;
    for (std::size_t start = 0; start < text.size();) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  // Line-buffered, so the debug lines reach the output file as they happen.
  static std::vector<std::string> with_topic(std::vector<std::string> argv, const std::string& topic) {
    argv.insert(argv.begin(), {"stdbuf", "-oL"});
    argv.insert(argv.end(), {"-d", "-t", topic, "-C", "1", "-W", "20"});
    return argv;
  }
  Child child_;
};

}  // namespace quorval::testing
