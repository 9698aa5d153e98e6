#include "quorval/runtime_env/workspace_instructions.hpp"

#include <cerrno>
#include <system_error>

#include "fs_io.hpp"
#include "json_text.hpp"
#include "quorval/fileio/read.hpp"
#include "quorval/runtime_env/atomic_write.hpp"
#include "quorval/runtime_env/storage_namespace.hpp"
#include "text.hpp"

namespace quorval::runtime_env::workspace_instructions {
namespace {

namespace fs = std::filesystem;

std::string block_for(std::string_view prompt) {
  if (prompt.empty()) return {};
  return text::concat({kStartMarker, "\n", prompt, "\n", kEndMarker, "\n"});
}

// The marker and the line feed right after it, when there is one.
void erase_marker(std::string& text, std::size_t at, std::size_t length) {
  if (at + length < text.size() && text[at + length] == '\n') ++length;
  text.erase(at, length);
}

std::string replace_block(const std::string& existing, std::size_t start, std::size_t end,
                          const std::string& block) {
  std::string next = existing.substr(0, start) + block;
  std::string_view following = std::string_view(existing).substr(end + kEndMarker.size());
  if (!following.empty()) {
    if (!block.empty() && following.front() != '\n') next += '\n';
    while (!following.empty() && following.front() == '\n')
      following.remove_prefix(1);
    next += following;
  }
  return std::string(text::trim_end(next)) + "\n";
}

std::string append_block(const std::string& existing, const std::string& block) {
  if (block.empty()) return existing;
  if (text::is_blank(existing)) return block;
  return std::string(text::trim_end(existing)) + "\n\n" + block;
}

// The file's new text: the block replaced where it stands, or appended.
std::string next_text(std::string existing, const std::string& block) {  // by value: repaired in place
  std::size_t start = existing.find(kStartMarker);
  std::size_t end = existing.find(kEndMarker);
  if (start != std::string::npos && end != std::string::npos && end < start) {
    // An end marker before the start marker is stray. Drop it, so the block
    // is the start marker up to the next end marker and no text is repeated.
    erase_marker(existing, end, kEndMarker.size());
    start = existing.find(kStartMarker);
    end = existing.find(kEndMarker, start);
    if (end == std::string::npos) {
      // The start marker has no end either: drop it too and add the block anew.
      erase_marker(existing, start, kStartMarker.size());
      start = std::string::npos;
    }
  }
  if (start != std::string::npos && end != std::string::npos)
    return replace_block(existing, start, end, block);
  return append_block(existing, block);
}

}  // namespace

fs::path instructions_path(const fs::path& workspace) {
  return storage_namespace::workspace_meta_write_path_from_env(workspace,
                                                               fs::path("instructions") / "CLAUDE.md");
}

std::string load_system_prompt(const fs::path& workspace) {
  auto content = fileio::read_text(storage_namespace::resolve_workspace_config_path_from_env(workspace));
  if (!content) return {};
  auto config = json_text::parse(*content);
  if (!config || !config->is_object()) return {};
  auto prompt = config->find("systemPrompt");
  if (prompt == config->end() || !prompt->is_string()) return {};
  return std::string(text::trim(prompt->get_ref<const std::string&>()));
}

std::expected<void, std::string> sync_quorval_claude_md(const fs::path& workspace, std::string_view prompt) {
  const fs::path file = instructions_path(workspace);
  std::error_code ec;
  fs::create_directories(file.parent_path(), ec);
  if (ec) return std::unexpected("Failed to create instructions dir: " + fs_io::os_error_text(ec));

  std::string existing;
  bool file_exists = false;
  if (auto bytes = fileio::read_file(file)) {
    // Someone else's file that is not UTF-8 text is left alone rather than replaced.
    if (!text::is_valid_utf8(*bytes)) {
      return std::unexpected(std::string("Failed to write CLAUDE.md: stream did not contain valid UTF-8"));
    }
    existing = std::move(*bytes);
    file_exists = true;
  } else if (bytes.error().kind != fileio::ReadErrorKind::NotFound) {
    return std::unexpected("Failed to write CLAUDE.md: " + fs_io::read_error_text(bytes.error()));
  }

  const std::string next = next_text(existing, block_for(text::trim(prompt)));
  if (!text::is_blank(next)) {
    if (file_exists && next == existing) return {};
    if (auto written = atomic_write::atomic_write(file, next); !written) {
      return std::unexpected("Failed to write CLAUDE.md: " + fs_io::os_error_text(written.error()));
    }
    return {};
  }
  if (fs_io::exists(file) && !fs::remove(file, ec) && ec) {
    return std::unexpected("Failed to remove empty CLAUDE.md: " + fs_io::os_error_text(ec));
  }
  return {};
}

bool claude_md_block_present(const fs::path& workspace) {
  auto content = fileio::read_text(instructions_path(workspace));
  return content && content->find(kStartMarker) != std::string::npos &&
         content->find(kEndMarker) != std::string::npos;
}

}  // namespace quorval::runtime_env::workspace_instructions
