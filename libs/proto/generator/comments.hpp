#pragma once

#include <google/protobuf/descriptor.h>

#include <string>

namespace quorval::protogen {

// The leading comment of a schema element as C++ `//` lines at `indent`,
// or "" when it has none.
template <class Descriptor>
std::string leading_comment(const Descriptor& descriptor, const std::string& indent) {
  google::protobuf::SourceLocation location;
  if (!descriptor.GetSourceLocation(&location)) return "";
  std::string text = location.leading_comments;
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    // A trailing backslash would splice the next line into the comment.
    while (!line.empty() && (line.back() == '\\' || line.back() == ' '))
      line.pop_back();
    if (!line.empty() && line.front() == ' ') line.erase(0, 1);
    out += indent + (line.empty() ? "//" : "// " + line) + "\n";
    start = end + 1;
  }
  return out;
}

}  // namespace quorval::protogen
