#pragma once

// EmailChannel: the IMAP account on which mail comes in and the SMTP account
// for replies. Both servers, both ports and both user names are required;
// the passwords read as empty text when absent (team.toml keeps them in the
// team secret map).

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quorval/records/describe.hpp"

namespace keshd::config {

struct EmailChannel {
  bool enabled = false;
  std::string imap_host;
  std::uint16_t imap_port = 0;
  std::string imap_user;
  std::string imap_pass;
  std::string smtp_host;
  std::uint16_t smtp_port = 0;
  std::string smtp_user;
  std::string smtp_pass;
  std::vector<std::string> allowed_senders;
  std::optional<std::string> workspace_id;
  std::optional<std::string> model;

  static constexpr auto describe() {
    namespace rec = quorval::records;
    using R = EmailChannel;
    return rec::record(
        "EmailChannel", rec::field("enabled", &R::enabled), rec::field("imap_host", &R::imap_host),
        rec::field("imap_port", &R::imap_port), rec::field("imap_user", &R::imap_user),
        rec::field("imap_pass", &R::imap_pass).or_default(), rec::field("smtp_host", &R::smtp_host),
        rec::field("smtp_port", &R::smtp_port), rec::field("smtp_user", &R::smtp_user),
        rec::field("smtp_pass", &R::smtp_pass).or_default(),
        rec::field("allowed_senders", &R::allowed_senders).or_default(),
        rec::field("workspace_id", &R::workspace_id).or_default().skip_if_none(),
        rec::field("model", &R::model).or_default().skip_if_none());
  }
  bool operator==(const EmailChannel&) const = default;
};

}  // namespace keshd::config
