/*
 * Puts the words of a `keshd app` command line into the order the parser expects, and quotes words
 * for a POSIX shell. The rewriting sorts the words before the subcommand into selectors and other
 * options, then rebuilds the list with the selectors behind the subcommand. Quoting decodes the
 * word as UTF-8 first, so that spaces outside ASCII are noticed too.
 */
#include "cli/app/arguments.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>

#include "cli/commands/app.hpp"

namespace keshd::cli::app {
namespace {

bool is_selector(std::string_view word) {
  return word == "--app" || word == "--id";
}

bool is_selector_with_value(std::string_view word) {
  return word.starts_with("--app=") || word.starts_with("--id=");
}

// Decodes one UTF-8 sequence at `at`; an invalid byte reads as itself.
char32_t decode_at(std::string_view text, std::size_t& at) {
  // char may be signed, so the bytes go through uint8_t before the range tests.
  const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(text[i]); };
  const std::uint8_t lead = byte(at);
  std::size_t length = 1;
  char32_t code = lead;
  if (lead >= 0xF0 && lead < 0xF8) {
    length = 4;
    code = lead & 0x07;
  } else if (lead >= 0xE0) {
    length = 3;
    code = lead & 0x0F;
  } else if (lead >= 0xC0) {
    length = 2;
    code = lead & 0x1F;
  }
  if (length == 1 || at + length > text.size()) {
    ++at;
    return lead;
  }
  // Each further byte adds six bits: E3 80 80 starts as 3, becomes 0xC0, then 0x3000, the
  // ideographic space.
  for (std::size_t i = 1; i < length; ++i)
    code = (code << 6) | (byte(at + i) & 0x3F);
  at += length;
  return code;
}

// The White_Space characters of Unicode.
bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool needs_quoting(std::string_view word) {
  if (word.empty()) return true;
  constexpr std::string_view kSpecial = "'\"$`\\|&;<>()*?[]{}!#~";
  for (std::size_t at = 0; at < word.size();) {
    const char32_t c = decode_at(word, at);
    if (is_unicode_space(c)) return true;
    // The range test comes before the narrowing cast; without it U+0127 would become 0x27 and pass
    // for a single quote.
    if (c < 0x80 && kSpecial.find(static_cast<char>(c)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> normalize_app_args(std::vector<std::string> argv) {
  if (argv.size() <= 2 || argv[1] != commands::app_command.name) return argv;

  std::vector<std::string> targets;
  std::vector<std::string> leading;
  std::optional<std::size_t> subcommand_at;
  for (std::size_t i = 2; i < argv.size(); ++i) {
    const std::string& word = argv[i];
    if (is_selector(word)) {
      // The value is taken whatever it looks like.
      targets.push_back(word);
      if (i + 1 < argv.size()) targets.push_back(argv[++i]);
    } else if (is_selector_with_value(word)) {
      targets.push_back(word);
    } else if (word == "-o" || word == "--output") {
      // The value of -o must be taken along, or `table` in `-o table --app x show` would pass for
      // the subcommand.
      leading.push_back(word);
      if (i + 1 < argv.size()) leading.push_back(argv[++i]);
    } else if (!word.empty() && word.starts_with("-")) {
      leading.push_back(word);
    } else {
      subcommand_at = i;
      break;
    }
  }
  if (!subcommand_at || targets.empty()) return argv;

  std::vector<std::string> rewritten{argv[0], argv[1]};
  rewritten.insert(rewritten.end(), leading.begin(), leading.end());
  rewritten.push_back(argv[*subcommand_at]);
  rewritten.insert(rewritten.end(), targets.begin(), targets.end());
  rewritten.insert(rewritten.end(), argv.begin() + static_cast<std::ptrdiff_t>(*subcommand_at) + 1,
                   argv.end());
  return rewritten;
}

std::string shell_word(std::string_view word) {
  if (!needs_quoting(word)) return std::string(word);
  std::string quoted = "'";
  for (const char c : word) {
    if (c == '\'') {
      // A single quote cannot stand inside single quotes, so the quoting is closed, an escaped
      // quote added and the quoting reopened: it's becomes 'it'\''s'.
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += "'";
  return quoted;
}

}  // namespace keshd::cli::app
