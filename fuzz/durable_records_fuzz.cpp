// Arbitrary bytes as one line of a durable MQTT log, through the record
// decoder and the three item decoders. A line may be refused, but nothing may
// throw, crash or hang; a line that decodes is UTF-8 (so the log reader can
// leave a torn last line to the decoder), and an item that decodes writes
// back to a text that decodes to the same item.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "mqtt/durable_queue/records.hpp"
#include "quorval/types/text.hpp"

namespace {

namespace dq = keshd::mqtt::durable_queue;

void check(bool holds) {
  if (!holds) std::abort();
}

template <class T>
void round_trip(std::string_view json) {
  auto item = dq::decode_item(json, dq::ItemTag<T>{});
  if (!item) return;
  auto written = dq::encode_item(*item);
  check(written.has_value());
  auto again = dq::decode_item(*written, dq::ItemTag<T>{});
  check(again.has_value() && *again == *item);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The bytes as an item on their own, then as a whole line.
  round_trip<dq::DurableInbound>(text);
  round_trip<dq::DurablePublish>(text);
  round_trip<dq::DurableDeadLetter>(text);
  auto record = dq::decode_line(text);
  if (!record) {
    check(!record.error().empty());
    return 0;
  }
  check(quorval::types::text::is_valid_utf8(text));
  if (record->kind == dq::RawRecord::Kind::Put) {
    round_trip<dq::DurableInbound>(record->item_json);
    round_trip<dq::DurablePublish>(record->item_json);
    round_trip<dq::DurableDeadLetter>(record->item_json);
  }
  return 0;
}
