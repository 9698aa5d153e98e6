#pragma once

// Which agent a requested local agent type is run as: always the coding
// agent "pi", the only backend this daemon runs. A request for another kind
// (neither Unknown nor Pi) is rerouted with the warning "requested a backend
// this daemon no longer runs; rerouting to pi" and the field `requested`.

#include "quorval/proto/kesh/agent_type.pb.hpp"

namespace keshd::runtime {

kesh::AgentType resolve_local_agent_type(kesh::AgentType requested);

}  // namespace keshd::runtime
