/*
 * Derives the usable base URL and model list from the managed model settings, treating blank text
 * as missing.
 */
#include "backend/cloud_api/answers/models.hpp"

#include "quorval/types/text.hpp"

namespace keshd::backend::cloud_api::managed_llm_config {

namespace text = quorval::types::text;

std::optional<std::string> base_url(const Llm& llm) {
  if (!llm.base_url || text::is_blank(*llm.base_url)) return std::nullopt;
  return llm.base_url;
}

std::vector<std::pair<std::string, std::string>> offered_models(Llm llm) {
  std::vector<std::pair<std::string, std::string>> models;
  for (ModelEntry& entry : llm.models) {
    if (!entry.id || text::is_blank(*entry.id)) continue;
    // The fallback name copies the id because the next line moves the id away; id "m1" with a
    // blank name gives ("m1", "m1").
    std::string name = entry.name && !text::is_blank(*entry.name) ? std::move(*entry.name) : *entry.id;
    models.emplace_back(std::move(*entry.id), std::move(name));
  }
  return models;
}

}  // namespace keshd::backend::cloud_api::managed_llm_config
