// Our generated messages next to libprotobuf's generated code for the same
// schemas, in the same run: encoding and decoding a runtime event envelope
// (an agent tool call with a diff) and an RPC request.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "kesh/envelope.pb.h"
#include "quorval/proto/kesh/envelope.pb.hpp"
#include "quorval/proto/quorval/rpc.pb.hpp"
#include "quorval/rpc.pb.h"

namespace {

// Two fixed messages are built once during static initialisation, encoded by our code, and then
// used for eight timings: encode and decode of each message, by our code and by libprotobuf. The
// bytes from our encoder tie the two sides together. Both decoders read them, and the libprotobuf
// encode runs first parse them into the reference type, so each pair works on the same content.
// The function templates hold the timing loops, and the BM_ functions only choose a message type
// and its input.
kesh::Envelope sample_envelope() {
  kesh::AcpToolUse use{.tool_id = "toolu_01HJ8Zx3kq9XbYfTQ2v7LmNp",
                       .tool_name = "edit",
                       .description = "Edit apps/daemon/src/runtime/manager.cpp",
                       .params = {{"path", "apps/daemon/src/runtime/manager.cpp"},
                                  {"old_string", "if (runtime.idle()) {"},
                                  {"new_string", "if (runtime.idle() && !runtime.pinned()) {"}},
                       .tool_kind = "edit",
                       .raw_input_json = R"({"path":"apps/daemon/src/runtime/manager.cpp",)"
                                         R"("old_string":"if (runtime.idle()) {",)"
                                         R"("new_string":"if (runtime.idle() && !runtime.pinned()) {"})",
                       .status = "in_progress"};
  std::string old_text;
  std::string new_text;
  // The 40 lines make old_text 2510 bytes and new_text 3350, so these two strings account for most
  // of the encoded envelope. Changing the count shifts the benchmark between copying text and
  // handling small fields.
  for (int line = 0; line < 40; ++line) {
    old_text +=
        "  if (runtime.idle()) { detach(runtime, \"idle\"); }  // line " + std::to_string(line) + "\n";
    new_text += "  if (runtime.idle() && !runtime.pinned()) { detach(runtime, \"idle\"); }  // line " +
                std::to_string(line) + "\n";
  }
  use.content.push_back(
      {.payload = kesh::AcpToolCallContent::Diff{
           {.path = "apps/daemon/src/runtime/manager.cpp", .old_text = old_text, .new_text = new_text}}});
  use.locations.push_back({.path = "apps/daemon/src/runtime/manager.cpp", .line = 212});
  return kesh::Envelope{.runtime_id = "rt_6f1c2a9e-3b7d-4c5e-8a1f-0d2e4b6c8a90",
                        .actor_id = "actor_01HJ8ZWQ4N3M2K1J0H9G8F7E6D",
                        .timestamp = 1718000000,
                        .sequence = 1842,
                        .turn_id = "turn_01HJ8ZX0A1B2C3D4E5F6G7H8J9",
                        .acp_session_id = "sess_4d2c1b0a",
                        .payload = kesh::Envelope::AcpEvent{
                            {.event = kesh::AcpEvent::ToolUse{use}, .model = "claude-sonnet-4-5"}}};
}

// Unlike the envelope with its long diff, this message holds short strings under several levels of
// nesting: the request wraps a runtime command, which wraps a command envelope, which wraps the
// prompt.
quorval::RpcRequest sample_request() {
  kesh::RuntimeCommandEnvelope command{
      .runtime_id = "rt_6f1c2a9e-3b7d-4c5e-8a1f-0d2e4b6c8a90",
      .actor_id = "actor_01HJ8ZWQ4N3M2K1J0H9G8F7E6D",
      .peer_id = "peer_7a6b5c4d",
      .command_id = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a",
      .timestamp = 1718000000,
      .sender_actor_id = "actor_01HJ8ZV9P8Q7R6S5T4U3V2W1X0",
      .reply_to_actor_id = "actor_01HJ8ZV9P8Q7R6S5T4U3V2W1X0",
      .acp_command = kesh::AcpCommand{
          .command = kesh::AcpCommand::SendPrompt{
              {.text =
                   "Please make the idle detach skip pinned runtimes, add a test for it, and run the runtime "
                   "suite before you report back.",
               .model_id = "claude-sonnet-4-5",
               .attachment_urls = {"https://files.example.com/a/screenshot-1.png"}}}}};
  return quorval::RpcRequest{.request_id = "req_01HJ8ZX7Y6Z5A4B3C2D1E0F9G8",
                             .requester_client_id = "desktop-3f2e1d",
                             .requester_actor_id = "actor_01HJ8ZV9P8Q7R6S5T4U3V2W1X0",
                             .method = quorval::RpcRequest::RuntimeCommand{
                                 {.session_id = "session_01HJ8ZW0Q1R2S3T4U5V6W7X8Y9", .envelope = command}}};
}

template <class Ours>
void encode_ours(benchmark::State& state, const Ours& msg) {
  std::vector<std::uint8_t> buf;
  for (auto _ : state) {
    // Clearing keeps the vector's capacity, so once the first pass has grown the buffer, later
    // passes measure encoding without that allocation.
    buf.clear();
    if (!msg.encode(buf)) state.SkipWithError("encode failed");
    benchmark::DoNotOptimize(buf.data());
  }
  // The message is const, so the size left by the last pass holds for every pass, and iterations
  // times that size gives the bytes produced.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

template <class Theirs>
void encode_theirs(benchmark::State& state, const Theirs& msg) {
  // Declared outside the loop to match encode_ours. SerializeToString replaces the old content
  // itself, so no clear is needed, and the string's capacity is reused.
  std::string buf;
  for (auto _ : state) {
    if (!msg.SerializeToString(&buf)) state.SkipWithError("serialize failed");
    benchmark::DoNotOptimize(buf.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * buf.size()));
}

template <class Ours>
void decode_ours(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    // The result lives for one pass only, so building and destroying the decoded message are both
    // part of the measured time.
    auto msg = Ours::decode(bytes);
    if (!msg) state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// A fresh message every time, as ours does.
template <class Theirs>
void decode_theirs(benchmark::State& state, const std::vector<std::uint8_t>& bytes) {
  for (auto _ : state) {
    // Moving this out of the loop would let libprotobuf reuse the storage of the previous parse,
    // and the comparison with our decoder would no longer be even.
    Theirs msg;
    if (!msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size())))
      state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(msg);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

// Gives encode_theirs a message with the same field values as ours, without a second hand-written
// sample that could drift from the first.
template <class Theirs>
Theirs parse_theirs(const std::vector<std::uint8_t>& bytes) {
  Theirs msg;
  msg.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()));
  return msg;
}

// These four constants must stay in this order: within one source file, initialisers run in order
// of declaration, and each byte vector is made from the message above it.
const kesh::Envelope kEnvelope = sample_envelope();
const std::vector<std::uint8_t> kEnvelopeBytes = kEnvelope.encode_to_bytes();
const quorval::RpcRequest kRequest = sample_request();
// encode writes into a buffer passed by reference, so a lambda called on the spot fills a local
// one and lets the constant stay const.
const std::vector<std::uint8_t> kRequestBytes = [] {
  std::vector<std::uint8_t> buf;
  (void)kRequest.encode(buf);
  return buf;
}();

void BM_EnvelopeEncode_Ours(benchmark::State& state) {
  encode_ours(state, kEnvelope);
}
void BM_EnvelopeEncode_Libprotobuf(benchmark::State& state) {
  // The parse is an argument, so it finishes before the timing loop starts, and the temporary
  // message lives until the call returns.
  encode_theirs(state, parse_theirs<reference::kesh::Envelope>(kEnvelopeBytes));
}
void BM_EnvelopeDecode_Ours(benchmark::State& state) {
  // The message type must be spelled out, because the parameters of decode_ours do not mention it
  // and it cannot be deduced.
  decode_ours<kesh::Envelope>(state, kEnvelopeBytes);
}
void BM_EnvelopeDecode_Libprotobuf(benchmark::State& state) {
  decode_theirs<reference::kesh::Envelope>(state, kEnvelopeBytes);
}
void BM_RpcRequestEncode_Ours(benchmark::State& state) {
  encode_ours(state, kRequest);
}
void BM_RpcRequestEncode_Libprotobuf(benchmark::State& state) {
  encode_theirs(state, parse_theirs<reference::quorval::RpcRequest>(kRequestBytes));
}
void BM_RpcRequestDecode_Ours(benchmark::State& state) {
  decode_ours<quorval::RpcRequest>(state, kRequestBytes);
}
void BM_RpcRequestDecode_Libprotobuf(benchmark::State& state) {
  decode_theirs<reference::quorval::RpcRequest>(state, kRequestBytes);
}

BENCHMARK(BM_EnvelopeEncode_Ours);
BENCHMARK(BM_EnvelopeEncode_Libprotobuf);
BENCHMARK(BM_EnvelopeDecode_Ours);
BENCHMARK(BM_EnvelopeDecode_Libprotobuf);
BENCHMARK(BM_RpcRequestEncode_Ours);
BENCHMARK(BM_RpcRequestEncode_Libprotobuf);
BENCHMARK(BM_RpcRequestDecode_Ours);
BENCHMARK(BM_RpcRequestDecode_Libprotobuf);

}  // namespace
