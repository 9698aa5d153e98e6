// The ancestry proof with real processes: a host registered by the pool is
// found from any process below it, but never through a pid whose process
// started at another time, and not beyond 63 levels.

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "quorval/testing/files.hpp"
#include "quorval/testing/subprocess.hpp"
#include "quorval/testing/temp_home.hpp"
#include "runtime/context/service.hpp"
#include "runtime/proc_tree.hpp"

namespace keshd::runtime::context {
namespace {

using namespace std::chrono_literals;
using quorval::testing::Child;

std::uint32_t as_pid(pid_t pid) {
  return static_cast<std::uint32_t>(pid);
}

std::uint64_t start_time_of(std::uint32_t pid) {
  const auto info = proc_tree::process_info(pid);
  if (!info) throw std::runtime_error("no process information for pid " + std::to_string(pid));
  return info->start_time;
}

// The pid printed after `label` once the child printed it.
std::uint32_t printed_pid(const Child& child, const std::string& label) {
  if (!child.wait_for_output(label, 30s) || !child.wait_for_output("\n", 30s)) {
    throw std::runtime_error("child printed no " + label + ": " + child.err());
  }
  const std::string out = child.out();
  return static_cast<std::uint32_t>(std::stoul(out.substr(out.find(label) + label.size())));
}

class AncestryProof : public ::testing::Test {
 protected:
  // A host child (sh) that starts a grandchild (sleep) and waits for it.
  void start_host() {
    host_.emplace(Child::spawn({"sh", "-c", "sleep 600 & echo \"tool $!\"; wait"}));
    tool_ = printed_pid(*host_, "tool ");
  }

  RuntimeContextService service_;
  std::optional<Child> host_;
  std::uint32_t tool_ = 0;
};

TEST_F(AncestryProof, AToolBelowARegisteredHostResolvesToIt) {
  start_host();
  const std::uint32_t host = as_pid(host_->pid());
  service_.register_host_process(host, "pi-g", start_time_of(host));
  EXPECT_EQ(service_.host_for_peer_pid(tool_), (PeerHostMatch{"pi", "pi-g", host}));
  // The host itself passes too.
  EXPECT_EQ(service_.host_for_peer_pid(host), (PeerHostMatch{"pi", "pi-g", host}));
}

TEST_F(AncestryProof, NothingIsFoundWithoutARegisteredHost) {
  start_host();
  EXPECT_EQ(service_.host_for_peer_pid(tool_), std::nullopt);
  // A host with a blank generation id is never registered.
  service_.register_host_process(as_pid(host_->pid()), "  ", start_time_of(as_pid(host_->pid())));
  EXPECT_EQ(service_.host_for_peer_pid(tool_), std::nullopt);
}

TEST_F(AncestryProof, AReusedPidIsNotTheHostAndTheWalkGoesOnAboveIt) {
  start_host();
  const std::uint32_t host = as_pid(host_->pid());
  // The pool recorded a process that has since gone; another program now
  // holds its pid, with its own start time.
  service_.register_host_process(host, "pi-old", start_time_of(host) + 1);
  EXPECT_EQ(service_.host_for_peer_pid(tool_), std::nullopt);

  // A real host further up (this test process) is still found.
  const std::uint32_t self = as_pid(::getpid());
  service_.register_host_process(self, "pi-up", start_time_of(self));
  EXPECT_EQ(service_.host_for_peer_pid(tool_), (PeerHostMatch{"pi", "pi-up", self}));
}

TEST_F(AncestryProof, TheClosestRegisteredHostWins) {
  start_host();
  const std::uint32_t host = as_pid(host_->pid());
  const std::uint32_t self = as_pid(::getpid());
  service_.register_host_process(self, "pi-up", start_time_of(self));
  service_.register_host_process(host, "pi-g", start_time_of(host));
  EXPECT_EQ(service_.host_for_peer_pid(tool_)->host_generation_id, "pi-g");
}

TEST_F(AncestryProof, RegisteringAPidAgainReplacesItsGeneration) {
  start_host();
  const std::uint32_t host = as_pid(host_->pid());
  service_.register_host_process(host, "pi-a", start_time_of(host));
  service_.register_host_process(host, "pi-b", start_time_of(host));
  EXPECT_EQ(service_.host_for_peer_pid(tool_)->host_generation_id, "pi-b");
  service_.clear_host_generation("pi-a");
  EXPECT_EQ(service_.host_for_peer_pid(tool_)->host_generation_id, "pi-b");
}

TEST_F(AncestryProof, AClearedGenerationsHostsNoLongerPass) {
  start_host();
  const std::uint32_t host = as_pid(host_->pid());
  service_.register_host_process(host, "pi-g", start_time_of(host));
  service_.clear_host_generation("pi-g");
  EXPECT_EQ(service_.host_for_peer_pid(tool_), std::nullopt);
  EXPECT_EQ(service_.host_for_peer_pid(host), std::nullopt);
}

TEST_F(AncestryProof, AHostThatExitedNoLongerPasses) {
  start_host();
  const std::uint32_t host = as_pid(host_->pid());
  service_.register_host_process(host, "pi-g", start_time_of(host));
  host_->stop();
  EXPECT_EQ(service_.host_for_peer_pid(host), std::nullopt);
  EXPECT_EQ(service_.host_for_peer_pid(tool_), std::nullopt);
}

// A chain of `levels` shells below the host; the deepest replaces itself
// with sleep and prints its pid.
class DeepChain : public ::testing::Test {
 protected:
  std::uint32_t leaf_below_host(int levels) {
    const std::filesystem::path script = home_.home() / "chain.sh";
    quorval::testing::write_text(script,
                                 "n=$1\n"
                                 "if [ \"$n\" -eq 0 ]; then echo \"leaf $$\"; exec sleep 600; fi\n"
                                 "sh \"$0\" $((n - 1)) &\n"
                                 "wait\n");
    chain_.emplace(Child::spawn({"sh", script.string(), std::to_string(levels)}));
    return printed_pid(*chain_, "leaf ");
  }

  quorval::testing::TempHome home_;
  std::optional<Child> chain_;
  RuntimeContextService service_;
};

TEST_F(DeepChain, AHost63LevelsUpIsFound) {
  const std::uint32_t leaf = leaf_below_host(63);
  const std::uint32_t host = as_pid(chain_->pid());
  service_.register_host_process(host, "pi-g", start_time_of(host));
  const auto match = service_.host_for_peer_pid(leaf);
  ASSERT_TRUE(match);
  EXPECT_EQ(match->host_pid, host);
}

TEST_F(DeepChain, AHost64LevelsUpIsNotFound) {
  const std::uint32_t leaf = leaf_below_host(64);
  const std::uint32_t host = as_pid(chain_->pid());
  service_.register_host_process(host, "pi-g", start_time_of(host));
  EXPECT_EQ(service_.host_for_peer_pid(leaf), std::nullopt);
  EXPECT_EQ(proc_tree::ancestry(leaf).size(), proc_tree::kMaxAncestry);
}

}  // namespace
}  // namespace keshd::runtime::context
