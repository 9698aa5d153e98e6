#pragma once

// Answer records of the team configuration endpoints: the client version
// acknowledgement, the team's skills and its shared environment secrets.
// Reading rules: read.hpp.

#include <optional>
#include <vector>

#include "backend/records.hpp"
#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api {

namespace report_client_version {

// The cloud's acknowledgement as sent; neither false nor none is an error.
struct ClientVersionAck {
  std::optional<bool> ok;

  bool operator==(const ClientVersionAck&) const = default;

  static constexpr auto describe() {
    using R = ClientVersionAck;
    namespace rec = quorval::records;
    return rec::record("ClientVersionAck", rec::field("ok", &R::ok));
  }
};

}  // namespace report_client_version

namespace team_skills {

// The team's published skills, in answer order.
struct Resp {
  std::vector<records::TeamSkillRow> items;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("items", &R::items));
  }
};

}  // namespace team_skills

namespace team_env_secrets {

// The team's shared environment secrets, in answer order. Row is the
// environment secret row of the Backend interface, which reads itself.
template <class Row>
struct Resp {
  std::vector<Row> items;  // empty when absent

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("items", &R::items).or_default());
  }
};

}  // namespace team_env_secrets

}  // namespace keshd::backend::cloud_api
