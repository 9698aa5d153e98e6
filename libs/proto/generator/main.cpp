// protoc-gen-quorval: a protoc plugin that turns proto3 schemas into plain
// C++ value types over the wire runtime of quorval::proto.
//
//   protoc --plugin=protoc-gen-quorval=<this> --quorval_out=<dir>
//          [--quorval_opt=encode_to_bytes=pkg.Message+pkg.Other] file.proto

#include <google/protobuf/compiler/plugin.h>

#include "generator.hpp"

int main(int argc, char* argv[]) {
  quorval::protogen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
