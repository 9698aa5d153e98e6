/*
 * Parses gitignore-style lines into rules and decides for a path whether the rules ignore it, keep
 * it or say nothing. add_file_content splits the text, add_line turns a line into a pattern with
 * flags, and match tries the rules through wildmatch. Matcher does the comparison by recursion,
 * with scan_class reading bracket expressions. well_formed uses the same scanner, so a pattern it
 * accepts cannot fail to parse during a match.
 */
#include "gitignore.hpp"

#include <optional>

namespace quorval::skillpack {
namespace {

constexpr std::size_t npos = std::string_view::npos;

bool is_upper(unsigned char c) {
  return c >= 'A' && c <= 'Z';
}
bool is_lower(unsigned char c) {
  return c >= 'a' && c <= 'z';
}
bool is_digit(unsigned char c) {
  return c >= '0' && c <= '9';
}
// Only ASCII letters change: 'A' is 65 and becomes 97, 'a'. Bytes of multi-byte characters pass
// through.
unsigned char to_lower(unsigned char c) {
  return is_upper(c) ? static_cast<unsigned char>(c + 32) : c;
}
unsigned char to_upper(unsigned char c) {
  return is_lower(c) ? static_cast<unsigned char>(c - 32) : c;
}

// The ASCII character classes of "[[:name:]]"; nullopt for an unknown name.
std::optional<bool> in_named_class(std::string_view name, unsigned char c) {
  const bool alpha = is_upper(c) || is_lower(c);
  const bool graph = c > 0x20 && c < 0x7F;
  if (name == "alnum") return alpha || is_digit(c);
  if (name == "alpha") return alpha;
  if (name == "blank") return c == ' ' || c == '\t';
  if (name == "cntrl") return c < 0x20 || c == 0x7F;
  if (name == "digit") return is_digit(c);
  if (name == "graph") return graph;
  if (name == "lower") return is_lower(c);
  if (name == "print") return graph || c == ' ';
  if (name == "punct") return graph && !alpha && !is_digit(c);
  if (name == "space") return c == ' ' || (c >= '\t' && c <= '\r');
  if (name == "upper") return is_upper(c);
  if (name == "xdigit") return is_digit(c) || (to_lower(c) >= 'a' && to_lower(c) <= 'f');
  return std::nullopt;
}

struct ClassScan {
  std::size_t end = npos;  // index just past the closing "]"; npos when malformed
  bool negated = false;
  bool contains = false;
};

// Reads the bracket expression that opens at p[open] and tells whether it
// holds the byte `c` (before negation).
ClassScan scan_class(std::string_view p, std::size_t open, unsigned char c) {
  ClassScan scan;
  std::size_t i = open + 1;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    scan.negated = true;
    ++i;
  }
  int previous = -1;  // a single character that may start a range, -1 when none
  // A "]" in first place is an ordinary character: "[]a]" holds "]" and "a".
  bool first = true;
  while (i < p.size()) {
    auto item = static_cast<unsigned char>(p[i]);
    if (item == ']' && !first) {
      scan.end = i + 1;
      return scan;
    }
    first = false;
    if (item == '\\') {
      if (++i >= p.size()) return scan;
      item = static_cast<unsigned char>(p[i]);
    } else if (item == '-' && previous >= 0 && i + 1 < p.size() && p[i + 1] != ']') {
      auto high = static_cast<unsigned char>(p[++i]);
      if (high == '\\') {
        if (++i >= p.size()) return scan;
        high = static_cast<unsigned char>(p[i]);
      }
      // In "[a-c-e]" the range a to c is used up here, so the second "-" stands for itself and the
      // set is a, b, c, "-" and e.
      if (c >= previous && c <= high) scan.contains = true;
      previous = -1;
      ++i;
      continue;
    } else if (item == '[' && i + 1 < p.size() && p[i + 1] == ':') {
      const std::size_t close = p.find(']', i + 2);
      if (close == npos) return scan;
      // The name must end in its own ":", not the one that opens it. For "[[:alpha:]]" i is 1 and
      // close is 9, which gives five characters from index 3.
      if (close >= i + 3 && p[close - 1] == ':') {
        const auto in_class = in_named_class(p.substr(i + 2, close - 1 - (i + 2)), c);
        if (!in_class) return scan;
        if (*in_class) scan.contains = true;
        previous = -1;
        i = close + 1;
        continue;
      }
      // Without ":]" the "[" is an ordinary character of the set.
    }
    if (item == c) scan.contains = true;
    previous = item;
    ++i;
  }
  return scan;
}

// The kind of failure tells an earlier star whether to go on. NoMatch lets it take one more byte;
// AbortAll ends the search, as when the text has run out; AbortToDoubleStar ends it for single
// stars but lets an enclosing "**" continue.
enum class Wild { Match, NoMatch, AbortAll, AbortToDoubleStar };

class Matcher {
 public:
  Matcher(std::string_view pattern, std::string_view text, bool casefold)
      : p_(pattern), t_(text), casefold_(casefold) {}

  Wild run(std::size_t pi, std::size_t ti) const {
    while (pi < p_.size()) {
      const auto pc = static_cast<unsigned char>(p_[pi]);
      // What is left of the pattern needs at least one more byte, and a star taking more text
      // would only leave less.
      if (ti >= t_.size() && pc != '*') return Wild::AbortAll;
      switch (pc) {
        case '?':
          if (t_[ti] == '/') return Wild::NoMatch;
          ++pi;
          ++ti;
          continue;
        case '*':
          return star(pi, ti);
        case '[': {
          const auto tc = static_cast<unsigned char>(t_[ti]);
          bool contains = false;
          ClassScan scan = scan_class(p_, pi, tc);
          if (scan.end == npos) return Wild::AbortAll;
          contains = scan.contains;
          // The byte is tried in both cases because a range cannot be folded as text: "[A-F]"
          // holds "b" since it holds "B".
          if (casefold_) {
            contains = contains || scan_class(p_, pi, to_lower(tc)).contains ||
                       scan_class(p_, pi, to_upper(tc)).contains;
          }
          // No set matches "/", not even a negated one such as "[!a]".
          if (contains == scan.negated || tc == '/') return Wild::NoMatch;
          pi = scan.end;
          ++ti;
          continue;
        }
        case '\\':
          if (pi + 1 >= p_.size()) return Wild::AbortAll;
          ++pi;
          [[fallthrough]];
        default:
          if (!same(static_cast<unsigned char>(p_[pi]), static_cast<unsigned char>(t_[ti]))) {
            return Wild::NoMatch;
          }
          ++pi;
          ++ti;
          continue;
      }
    }
    return ti == t_.size() ? Wild::Match : Wild::NoMatch;
  }

 private:
  bool same(unsigned char a, unsigned char b) const {
    return a == b || (casefold_ && to_lower(a) == to_lower(b));
  }

  // A run of "*" starting at p_[pi].
  Wild star(std::size_t pi, std::size_t ti) const {
    const std::size_t first = pi;
    while (pi < p_.size() && p_[pi] == '*')
      ++pi;
    // "**" crosses folders only as a whole path component; in "a**b" it acts as a single "*".
    bool crosses_folders = false;
    if (pi - first >= 2) {
      const bool after_slash = first == 0 || p_[first - 1] == '/';
      const bool before_slash =
          pi == p_.size() || p_[pi] == '/' || (p_[pi] == '\\' && pi + 1 < p_.size() && p_[pi + 1] == '/');
      if (after_slash && before_slash) {
        // "**/" may also stand for no folder at all: "a/**/b" matches "a/b".
        if (pi < p_.size() && p_[pi] == '/' && run(pi + 1, ti) == Wild::Match) return Wild::Match;
        crosses_folders = true;
      }
    }
    if (pi == p_.size()) {
      if (!crosses_folders && t_.find('/', ti) != npos) return Wild::NoMatch;
      return Wild::Match;
    }
    if (!crosses_folders && p_[pi] == '/') {
      // "*/" takes the rest of the current folder name.
      const std::size_t slash = t_.find('/', ti);
      if (slash == npos) return Wild::NoMatch;
      return run(pi, slash);
    }
    for (; ti < t_.size(); ++ti) {
      const Wild rest = run(pi, ti);
      if (rest != Wild::NoMatch) {
        if (!crosses_folders || rest != Wild::AbortToDoubleStar) return rest;
      } else if (!crosses_folders && t_[ti] == '/') {
        // A single star may not take the "/", but an outer "**" can still move on and try again.
        return Wild::AbortToDoubleStar;
      }
    }
    return Wild::AbortAll;
  }

  // Views only: pattern and text must outlive the Matcher.
  std::string_view p_;
  std::string_view t_;
  bool casefold_;
};

// A pattern with a dangling "\" or a bracket expression that never closes
// (or names an unknown class) can match nothing; such lines are dropped.
bool well_formed(std::string_view pattern) {
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '\\') {
      if (i + 1 >= pattern.size()) return false;
      ++i;
    } else if (pattern[i] == '[') {
      // Where the expression ends does not depend on the byte looked for, so 0 will do.
      const ClassScan scan = scan_class(pattern, i, 0);
      if (scan.end == npos) return false;
      i = scan.end - 1;
    }
  }
  return true;
}

// Trailing spaces are dropped unless escaped with "\".
std::string_view trim_trailing_spaces(std::string_view line) {
  std::size_t end = line.size();
  while (end > 0 && line[end - 1] == ' ') {
    std::size_t backslashes = 0;
    while (backslashes < end - 1 && line[end - 2 - backslashes] == '\\')
      ++backslashes;
    // An odd count means the space is escaped; in an even one the backslashes escape each other.
    if (backslashes % 2 == 1) break;
    --end;
  }
  return line.substr(0, end);
}

}  // namespace

bool wildmatch(std::string_view pattern, std::string_view text, bool casefold) {
  return Matcher(pattern, text, casefold).run(0, 0) == Wild::Match;
}

void GitignoreRules::add_file_content(std::string_view content) {
  // A UTF-8 byte order mark would otherwise become part of the first pattern.
  if (content.starts_with("\xEF\xBB\xBF")) content.remove_prefix(3);
  while (!content.empty()) {
    const std::size_t newline = content.find('\n');
    add_line(content.substr(0, newline));
    if (newline == npos) break;
    content.remove_prefix(newline + 1);
  }
}

void GitignoreRules::add_line(std::string_view line) {
  if (line.ends_with('\r')) line.remove_suffix(1);
  if (line.empty() || line.front() == '#') return;
  line = trim_trailing_spaces(line);

  Rule rule;
  if (line.starts_with('!')) {
    rule.negated = true;
    line.remove_prefix(1);
  }
  // The final "/" goes before the search for other slashes, so "build/" still matches by base name
  // at any depth.
  if (line.ends_with('/')) {
    rule.dir_only = true;
    line.remove_suffix(1);
  }
  if (line.empty()) return;
  rule.basename_only = line.find('/') == npos;
  // The leading "/" has already done its work by clearing basename_only: "/build" is compared with
  // the whole path and so matches only at the root.
  if (line.starts_with('/')) line.remove_prefix(1);
  if (line.empty() || !well_formed(line)) return;
  rule.pattern = std::string(line);
  rules_.push_back(std::move(rule));
}

RuleMatch GitignoreRules::match(std::string_view path, bool is_dir) const {
  const std::size_t slash = path.rfind('/');
  const std::string_view basename = slash == npos ? path : path.substr(slash + 1);
  // The last matching rule wins: after "*.log" and "!keep.log", "keep.log" is kept and "a.log" is
  // ignored.
  for (auto it = rules_.rbegin(); it != rules_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    if (wildmatch(it->pattern, it->basename_only ? basename : path, casefold_)) {
      return it->negated ? RuleMatch::Keep : RuleMatch::Ignore;
    }
  }
  return RuleMatch::None;
}

}  // namespace quorval::skillpack
