// Malformed inputs and the exact error each one gives.

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "quorval/proto/wiretest/conventions.pb.hpp"
#include "wire_bytes.hpp"

namespace wiretest {
namespace {

using quorval::proto::testing::Bytes;
using quorval::proto::testing::decode_error_text;
using quorval::proto::testing::hex;

// One row of either table below: some bytes, the message type to read them as, and the expected
// outcome.
struct Case {
  const char* name;
  // Hides the message type behind a common signature, so that rows for different messages can
  // stand in one array. It returns text in either case, the error or "decoded".
  std::function<std::string(const Bytes&)> decode;
  const char* bytes;
  // Written without the common prefix, which the first test adds. The second test does not read
  // this member.
  const char* error;
};

// Each of these names decode_error_text for one message type, which keeps the rows below short.
const auto scalars = decode_error_text<Scalars>;
const auto optionals = decode_error_text<Optionals>;
const auto lists = decode_error_text<Lists>;
const auto maps = decode_error_text<Maps>;
const auto choice = decode_error_text<Choice>;
const auto tree = decode_error_text<Tree>;

// Starts every expected error in the first test, so a change to this wording is made here once.
constexpr const char* kPrefix = "failed to decode Protobuf message: ";

// An error met while reading a known field starts with its path, the innermost field first:
// Scalars.f_string comes before the Optionals.o_message around it. Errors in a key, or in an
// unknown field at the top level, have no field to name and give the bare text.
TEST(Malformed, EachInputFailsWithItsText) {
  // Three failures look alike but differ. A length greater than the bytes left is an underflow: 1A
  // 04 01 00 00 promises four and has three. A value that crosses its enclosing length is
  // "delimited length exceeded": 0A 01 96 01 allows one byte and the varint takes two. A varint
  // cut off by the end of the input is an invalid varint, as in 0A 01 80. The key 80 80 80 80 10
  // is 16 << 28 = 4294967296, one more than 32 bits can hold.
  const Case cases[] = {
      // keys
      {"tag 0", scalars, "00", "invalid tag value: 0"},
      {"wire type 7", scalars, "0F", "invalid wire type value: 7"},
      {"wire type 6", scalars, "0E", "invalid wire type value: 6"},
      {"key above 32 bits", scalars, "80 80 80 80 10", "invalid key value: 4294967296"},
      {"key cut off", scalars, "80", "invalid varint"},
      {"key of eleven bytes", scalars, "80 80 80 80 80 80 80 80 80 80 01", "invalid varint"},
      {"key after a good field cut off", scalars, "68 01 80", "invalid varint"},
      // wire types of known fields
      {"string sent as varint", scalars, "70 01",
       "Scalars.f_string: invalid wire type: Varint (expected LengthDelimited)"},
      {"int32 sent length-delimited", scalars, "1A 01 01",
       "Scalars.f_int32: invalid wire type: LengthDelimited (expected Varint)"},
      {"double sent as varint", scalars, "08 01",
       "Scalars.f_double: invalid wire type: Varint (expected SixtyFourBit)"},
      {"float sent as 64-bit", scalars, "11 00 00 00 00 00 00 00 00",
       "Scalars.f_float: invalid wire type: SixtyFourBit (expected ThirtyTwoBit)"},
      {"fixed64 sent as 32-bit", scalars, "55 00 00 00 00",
       "Scalars.f_fixed64: invalid wire type: ThirtyTwoBit (expected SixtyFourBit)"},
      {"known tag with start group", scalars, "6B",
       "Scalars.f_bool: invalid wire type: StartGroup (expected Varint)"},
      {"known tag with end group", scalars, "0C",
       "Scalars.f_double: invalid wire type: EndGroup (expected SixtyFourBit)"},
      {"message sent as varint", optionals, "28 01",
       "Optionals.o_message: invalid wire type: Varint (expected LengthDelimited)"},
      {"optional scalar with wrong wire type", optionals, "0A 00",
       "Optionals.o_int32: invalid wire type: LengthDelimited (expected Varint)"},
      {"list of numbers sent as 64-bit", lists, "09 00 00 00 00 00 00 00 00",
       "Lists.r_int32: invalid wire type: SixtyFourBit (expected Varint)"},
      {"list of messages sent as varint", lists, "48 01",
       "Lists.r_message: invalid wire type: Varint (expected LengthDelimited)"},
      {"list of strings sent as 32-bit", lists, "3D 00 00 00 00",
       "Lists.r_string: invalid wire type: ThirtyTwoBit (expected LengthDelimited)"},
      {"map entry sent as varint", maps, "08 01",
       "Maps.by_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"map key with wrong wire type", maps, "0A 02 08 01",
       "Maps.by_name: invalid wire type: Varint (expected LengthDelimited)"},
      {"one-of arm sent as varint", choice, "10 01",
       "Choice.pick: invalid wire type: Varint (expected LengthDelimited)"},
      // values cut off by the end of the input
      {"string longer than the input", scalars, "72 05 61", "Scalars.f_string: buffer underflow"},
      {"string length cut off", scalars, "72", "Scalars.f_string: invalid varint"},
      {"varint value cut off", scalars, "18 80", "Scalars.f_int32: invalid varint"},
      {"varint value of eleven bytes", scalars, "18 80 80 80 80 80 80 80 80 80 80 01",
       "Scalars.f_int32: invalid varint"},
      {"fixed32 cut off", scalars, "4D 01 02", "Scalars.f_fixed32: buffer underflow"},
      {"fixed64 cut off", scalars, "51 01 02 03 04 05 06 07", "Scalars.f_fixed64: buffer underflow"},
      {"bytes longer than the input", scalars, "7A 02 FF", "Scalars.f_bytes: buffer underflow"},
      {"nested message longer than the input", optionals, "2A 05 18 01",
       "Optionals.o_message: buffer underflow"},
      {"packed list longer than the input", lists, "0A 05 01", "Lists.r_int32: buffer underflow"},
      {"packed varint cut off", lists, "0A 01 80", "Lists.r_int32: invalid varint"},
      {"packed fixed32 cut off", lists, "1A 04 01 00 00", "Lists.r_fixed32: buffer underflow"},
      // values that run past their enclosing length
      {"nested field runs past the message", optionals, "2A 02 72 03 61 62 63",
       "Optionals.o_message: delimited length exceeded"},
      {"packed varint runs past the list", lists, "0A 01 96 01", "Lists.r_int32: delimited length exceeded"},
      {"packed fixed32 runs past the list", lists, "1A 02 01 00 00 00",
       "Lists.r_fixed32: delimited length exceeded"},
      {"map entry field runs past the entry", maps, "0A 02 0A 03 61 62 63",
       "Maps.by_name: delimited length exceeded"},
      {"unknown field runs past the message", optionals, "2A 02 A0 06 01",
       "Optionals.o_message: delimited length exceeded"},
      // UTF-8
      {"string not UTF-8", scalars, "72 01 FF",
       "Scalars.f_string: invalid string value: data is not UTF-8 encoded"},
      {"surrogate in a string", scalars, "72 03 ED A0 80",
       "Scalars.f_string: invalid string value: data is not UTF-8 encoded"},
      {"optional string not UTF-8", optionals, "12 01 C0",
       "Optionals.o_string: invalid string value: data is not UTF-8 encoded"},
      {"list element not UTF-8", lists, "3A 01 61 3A 01 FF",
       "Lists.r_string: invalid string value: data is not UTF-8 encoded"},
      {"map key not UTF-8", maps, "0A 03 0A 01 FF",
       "Maps.by_name: invalid string value: data is not UTF-8 encoded"},
      {"map value not UTF-8", maps, "0A 03 12 01 FF",
       "Maps.by_name: invalid string value: data is not UTF-8 encoded"},
      // paths through nesting
      {"inside an optional message", optionals, "2A 03 72 01 FF",
       "Scalars.f_string: Optionals.o_message: invalid string value: data is not UTF-8 encoded"},
      {"inside a list element", lists, "4A 00 4A 03 72 01 FF",
       "Scalars.f_string: Lists.r_message: invalid string value: data is not UTF-8 encoded"},
      {"inside a map value", maps, "12 05 12 03 72 01 FF",
       "Scalars.f_string: Maps.messages: invalid string value: data is not UTF-8 encoded"},
      {"inside a one-of arm", choice, "12 03 72 01 FF",
       "Scalars.f_string: Choice.pick: invalid string value: data is not UTF-8 encoded"},
      {"two levels down", tree, "12 05 12 03 0A 01 FF",
       "Tree.name: Tree.child: Tree.child: invalid string value: data is not UTF-8 encoded"},
      {"a key error inside a nested message", optionals, "2A 01 00",
       "Optionals.o_message: invalid tag value: 0"},
      // groups
      {"end group without a start", scalars, "A4 06", "unexpected end group tag"},
      {"group closed by another tag", scalars, "A3 06 AC 06", "unexpected end group tag"},
      {"group never closed", scalars, "A3 06 08 01", "invalid varint"},
      {"bad field inside a group", scalars, "A3 06 0F", "invalid wire type value: 7"},
      {"end group inside a nested message", optionals, "2A 02 A4 06",
       "Optionals.o_message: unexpected end group tag"},
      // skipped values cut off
      {"unknown length-delimited cut off", scalars, "A2 06 05 01", "buffer underflow"},
      {"unknown 64-bit cut off", scalars, "A1 06 01", "buffer underflow"},
      {"unknown 32-bit cut off", scalars, "A5 06 01", "buffer underflow"},
      {"unknown varint cut off", scalars, "A0 06 80", "invalid varint"},
  };
  // A mismatch does not end the loop, so one run reports every row that differs.
  for (const auto& c : cases) {
    // The whole text is compared, so both the path and the wording are fixed here. The row's name
    // and bytes are printed because the line number is the same for all rows.
    EXPECT_EQ(c.decode(hex(c.bytes)), std::string(kPrefix) + c.error) << c.name << ": " << c.bytes;
  }
}

// Inputs close to the failing ones that must still be read, so that a stricter check does not
// refuse valid data. FF 01 is 255 and counts as true; the ten-byte varint is a plain -1; the last
// key decodes to 0xFFFFFFF8, which is tag 536870911 (the largest that fits) with wire type 0.
TEST(Malformed, AcceptedEdgeInputs) {
  // The group row pairs with "end group without a start" above: A4 06 is an error alone but fine
  // after A3 06, which opens tag 100.
  const Case cases[] = {
      {"bytes field holding 0xFF", scalars, "7A 01 FF", ""},
      {"bool of any non-zero varint", scalars, "68 FF 01", ""},
      {"ten-byte varint", scalars, "18 FF FF FF FF FF FF FF FF FF 01", ""},
      {"unknown end group inside its own group", scalars, "A3 06 A4 06", ""},
      {"tag above anything defined", scalars, "F8 FF FF FF 0F 01", ""},
  };
  // Success is reported as the text "decoded", so it can be compared in the same way as an error.
  for (const auto& c : cases)
    EXPECT_EQ(c.decode(hex(c.bytes)), "decoded") << c.name;
}

}  // namespace
}  // namespace wiretest
