/*
 * Declares the code generator that the plugin's main hands to protoc's PluginMain.
 */
#pragma once

#include <google/protobuf/compiler/code_generator.h>

#include <string>

namespace quorval::protogen {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context, std::string* error) const override;
  // Without this flag protoc refuses schemas that use proto3 `optional` fields.
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace quorval::protogen
