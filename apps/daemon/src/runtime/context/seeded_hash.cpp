/*
 * Turns each kind of map key into a hash by feeding its parts, in a fixed order, to a SipHash
 * state under one process-wide key. Hashes agree within a run but not across runs, so they must
 * not be stored.
 */
#include "runtime/context/seeded_hash.hpp"

#include <random>

#include "core/siphash.hpp"

namespace keshd::runtime::context {
namespace {

siphash::Key process_key() {
  // A local static is initialised once even when threads race to it; a key that changed later
  // would make entries already in a map unfindable.
  static const siphash::Key key = [] {
    std::random_device device;
    auto word = [&device] { return (std::uint64_t{device()} << 32) | device(); };
    return siphash::Key{word(), word()};
  }();
  return key;
}

class Feed {
 public:
  Feed() : hasher_(process_key(), 2, 4) {}
  Feed& text(std::string_view value) {
    hasher_.write_u64_le(value.size());
    hasher_.write(value);
    return *this;
  }
  Feed& number(std::uint64_t value) {
    hasher_.write_u64_le(value);
    return *this;
  }
  std::size_t finish() const { return static_cast<std::size_t>(hasher_.finish()); }

 private:
  siphash::Hasher hasher_;
};

}  // namespace

std::size_t SeededHash::operator()(std::string_view text) const {
  return Feed().text(text).finish();
}

std::size_t SeededHash::operator()(std::uint32_t pid) const {
  return Feed().number(pid).finish();
}

std::size_t SeededHash::operator()(const std::pair<std::string, std::string>& pair) const {
  return Feed().text(pair.first).text(pair.second).finish();
}

std::size_t SeededHash::operator()(const BackendSessionKey& key) const {
  return Feed().text(key.backend_kind).text(key.host_generation_id).text(key.backend_session_id).finish();
}

}  // namespace keshd::runtime::context
