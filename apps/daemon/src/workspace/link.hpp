#pragma once

// The team's shared folders inside a workspace: the symbolic links
// "team-documents" and "team-knowledge" into the team's sync content root,
// and removal of the "quorval-team" link that earlier versions placed there.
// Every operation re-examines the file system, so a repeat repairs whatever
// is wrong and changes nothing when all is in order.

#include <filesystem>
#include <string>
#include <string_view>

#include "core/layout.hpp"

namespace keshd::workspace::link {

// The outcome of placing a link: Linked(flag) when the link is in place and
// points at its target (the flag is always false here), Fallback when no link
// was placed or a real directory of that name was left alone.
class LinkStatus {
 public:
  static LinkStatus linked(bool flag) { return LinkStatus(true, flag); }
  static LinkStatus fallback() { return LinkStatus(false, false); }

  bool is_linked() const { return linked_; }
  bool flag() const { return flag_; }
  // "Linked(false)" or "Fallback", as logs show it.
  std::string debug_string() const;

  bool operator==(const LinkStatus&) const = default;

 private:
  LinkStatus(bool linked, bool flag) : linked_(linked), flag_(flag) {}
  bool linked_;
  bool flag_;
};

// Makes `link` a symbolic link to `target`, replacing a wrong link, a file or
// anything else but a real directory.
LinkStatus ensure_link_to(const std::filesystem::path& link, const std::filesystem::path& target);

void ensure_team_documents_link(const Layout& layout, const std::filesystem::path& workspace,
                                std::string_view team);
LinkStatus ensure_team_knowledge_link(const Layout& layout, const std::filesystem::path& workspace,
                                      std::string_view team);

// The full link of a workspace to the team: removes a stale "quorval-team"
// link, then places both folder links; the status of the knowledge link.
LinkStatus ensure_workspace_link(const Layout& layout, const std::filesystem::path& workspace,
                                 std::string_view team);

// True when the path itself is a symbolic link (not followed).
bool is_symlink(const std::filesystem::path& path);

}  // namespace keshd::workspace::link
