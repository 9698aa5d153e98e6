#pragma once

// Answer records of the team's managed model (LLM) settings, and the rules
// that make the managed configuration of them. Reading rules: read.hpp.
//
// No "llm" (absent or null) is the disabled configuration: not enabled, no
// base URL, no models. Otherwise "enabled" as given; the base URL and models
// as base_url and offered_models say. White space is Unicode's.

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::backend::cloud_api::managed_llm_config {

struct ModelEntry {
  std::optional<std::string> id;
  std::optional<std::string> name;  // display name

  bool operator==(const ModelEntry&) const = default;

  static constexpr auto describe() {
    using R = ModelEntry;
    namespace rec = quorval::records;
    return rec::record("ModelEntry", rec::field("id", &R::id), rec::field("name", &R::name));
  }
};

struct Llm {
  bool enabled = false;
  std::optional<std::string> base_url;  // the team's managed model service
  std::vector<ModelEntry> models;       // the cloud's order

  bool operator==(const Llm&) const = default;

  static constexpr auto describe() {
    using R = Llm;
    namespace rec = quorval::records;
    return rec::record("Llm", rec::field("enabled", &R::enabled).or_default(),
                       rec::field("baseUrl", &R::base_url), rec::field("models", &R::models).or_default());
  }
};

struct Resp {
  std::optional<Llm> llm;

  bool operator==(const Resp&) const = default;

  static constexpr auto describe() {
    using R = Resp;
    namespace rec = quorval::records;
    return rec::record("Resp", rec::field("llm", &R::llm));
  }
};

// "baseUrl" as sent (untrimmed) when it holds a character that is not white
// space; none when it is absent or blank.
std::optional<std::string> base_url(const Llm& llm);

// The offered models as (id, display name), in answer order. An entry whose
// id is absent or blank is dropped; the id is kept as sent; the name is
// "name" as sent when it is not blank, else the id.
std::vector<std::pair<std::string, std::string>> offered_models(Llm llm);

}  // namespace keshd::backend::cloud_api::managed_llm_config
