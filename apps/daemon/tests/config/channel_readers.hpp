#pragma once

// Reading channel settings the two ways the daemon does: the `channels`
// table of a team.toml text, and one record's JSON text of a channel save.

#include <expected>
#include <string>
#include <string_view>

#include "config/channels_config.hpp"
#include "quorval/records/json.hpp"
#include "quorval/records/toml.hpp"

namespace keshd::config::testing {

// The typed part of team.toml that holds the channels.
struct ChannelsFile {
  ChannelsConfig channels;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    return rec::record("ChannelsFile", rec::field("channels", &ChannelsFile::channels).or_default());
  }
};

inline std::expected<ChannelsConfig, std::string> read_channels_toml(std::string_view text) {
  auto file = quorval::records::from_toml<ChannelsFile>(text);
  if (!file) return std::unexpected(file.error().to_string());
  return file->channels;
}

template <class Record>
std::expected<Record, std::string> read_record_json(std::string_view text) {
  auto record = quorval::records::from_json<Record>(text);
  if (!record) return std::unexpected(record.error().to_string());
  return *record;
}

// The `channels` table as team.toml shows it.
inline std::string write_channels_toml(const ChannelsConfig& channels) {
  auto text = quorval::records::to_toml(ChannelsFile{channels});
  return text ? *text : "writer failed: " + text.error().to_string();
}

}  // namespace keshd::config::testing
