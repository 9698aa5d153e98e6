#pragma once

// How an agent error bears on its turn:
//   Interrupted  the user stopped the turn: the ASCII-lower-cased message or
//                details hold "messageaborted" or "turninterrupted", or either
//                text reads as an abort (pi_rpc::translate::is_abort_like_detail);
//   Ignored      a side-channel error of the agent extension: the message is
//                exactly "pi extension error";
//   Failed       anything else: the model provider failed the turn.

namespace kesh {
struct AcpError;
}  // namespace kesh

namespace keshd::runtime::turn_aggregator {

enum class AcpErrorClass { Interrupted, Ignored, Failed };

AcpErrorClass classify_acp_error(const kesh::AcpError& error);

}  // namespace keshd::runtime::turn_aggregator
