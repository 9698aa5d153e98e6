/*
 * Takes one schema file from the plugin parameter to a generated header and source. The parameter
 * is parsed into Options, plan_file checks the schema and fills a FilePlan, and the two emitters
 * turn that plan into text that goes out through protoc's output streams. Parsing and planning
 * both finish before the first stream is opened, so a rejected option or schema leaves an error
 * message and no output.
 */
#include "generator.hpp"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include <cstring>
#include <memory>
#include <set>

#include "emit.hpp"
#include "model.hpp"
#include "names.hpp"

namespace quorval::protogen {

namespace pb = google::protobuf;

namespace {

// Options come as "key=value,key=value": encode_to_bytes lists full message
// names joined by "+", mask lists full field names the same way.
bool parse_options(const std::string& parameter, Options& options, std::string& error) {
  std::size_t start = 0;
  while (start < parameter.size()) {
    std::size_t end = parameter.find(',', start);
    if (end == std::string::npos) end = parameter.size();
    const std::string item = parameter.substr(start, end - start);
    start = end + 1;
    if (item.empty()) continue;
    const std::size_t equals = item.find('=');
    const std::string key = item.substr(0, equals);
    const std::string value = equals == std::string::npos ? "" : item.substr(equals + 1);
    // Both options share the splitting loop below through this pointer; it stays null for an
    // unknown key, which ends parsing with an error.
    std::set<std::string>* names = nullptr;
    if (key == "encode_to_bytes") names = &options.encode_to_bytes;
    if (key == "mask") names = &options.masked;
    if (names == nullptr) {
      error = "unknown option " + key;
      return false;
    }
    std::size_t name_start = 0;
    // For "a.B+a.C" the passes insert a.B and then a.C. Empty parts, as in "a.B++a.C" or a missing
    // value, insert nothing.
    while (name_start <= value.size()) {
      std::size_t name_end = value.find('+', name_start);
      if (name_end == std::string::npos) name_end = value.size();
      if (name_end > name_start) names->insert(value.substr(name_start, name_end - name_start));
      name_start = name_end + 1;
    }
  }
  return true;
}

void write_file(pb::compiler::GeneratorContext& context, const std::string& path,
                const std::string& content) {
  std::unique_ptr<pb::io::ZeroCopyOutputStream> stream(context.Open(path));
  const char* data = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    void* buffer = nullptr;
    int size = 0;
    if (!stream->Next(&buffer, &size)) return;
    const std::size_t chunk = left < static_cast<std::size_t>(size) ? left : static_cast<std::size_t>(size);
    std::memcpy(buffer, data, chunk);
    data += chunk;
    left -= chunk;
    // Next counts the whole buffer as written, so the unused tail must be handed back: 10 bytes
    // into buffers of 8 copy 8, then 2, and return 6.
    if (chunk < static_cast<std::size_t>(size))
      stream->BackUp(static_cast<int>(static_cast<std::size_t>(size) - chunk));
  }
}

}  // namespace

bool Generator::Generate(const pb::FileDescriptor* file, const std::string& parameter,
                         pb::compiler::GeneratorContext* context, std::string* error) const {
  Options options;
  if (!parse_options(parameter, options, *error)) return false;
  FilePlan plan;
  if (!plan_file(*file, options, plan, *error)) return false;
  write_file(*context, generated_header_path(*file), emit_header(plan));
  write_file(*context, generated_source_path(*file), emit_source(plan));
  return true;
}

}  // namespace quorval::protogen
