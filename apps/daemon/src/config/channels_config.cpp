/*
 * Forwards the codec of ChannelsConfig to the generic RecordCodec in both formats. Only TOML
 * output gets an extra step, which puts the table's entries in key order.
 */
#include "config/channels_config.hpp"

#include <algorithm>

#include "quorval/records/codec.hpp"

namespace quorval::records {

using keshd::config::ChannelsConfig;

bool Codec<ChannelsConfig>::read_json(JsonReader& r, ChannelsConfig& out) {
  return RecordCodec<ChannelsConfig>::read_json(r, out);
}

void Codec<ChannelsConfig>::write_json(JsonWriter& w, const ChannelsConfig& value) {
  RecordCodec<ChannelsConfig>::write_json(w, value);
}

bool Codec<ChannelsConfig>::read_toml(TomlContext& c, const TomlValue& value, ChannelsConfig& out) {
  return RecordCodec<ChannelsConfig>::read_toml(c, value, out);
}

bool Codec<ChannelsConfig>::write_toml(TomlContext& c, const ChannelsConfig& value, TomlValue& out) {
  if (!RecordCodec<ChannelsConfig>::write_toml(c, value, out)) return false;
  // Reached only after a successful write. The sort covers "model" too, which lands between "kook"
  // and "seatalk"; "wecom" comes last, after "wechatpad".
  auto& entries = out.as_table()->entries();
  std::stable_sort(entries.begin(), entries.end(),
                   [](const TomlTable::Entry& a, const TomlTable::Entry& b) { return a.key < b.key; });
  return true;
}

}  // namespace quorval::records
