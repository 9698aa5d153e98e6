#pragma once

// The error of every operation of the workspace control store: a kind the
// caller branches on (the HTTP API maps kinds to statuses) and one text.

#include <string>
#include <string_view>

namespace keshd::workspace::control {

class WorkspaceControlError {
 public:
  enum class Kind { WorkspaceNotFound, NotFound, Io, Parse, InvalidInput, ActiveTurn };

  WorkspaceControlError(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}

  static WorkspaceControlError workspace_not_found(std::string text) {
    return {Kind::WorkspaceNotFound, std::move(text)};
  }
  static WorkspaceControlError not_found(std::string text) { return {Kind::NotFound, std::move(text)}; }
  static WorkspaceControlError io(std::string text) { return {Kind::Io, std::move(text)}; }
  static WorkspaceControlError parse(std::string text) { return {Kind::Parse, std::move(text)}; }
  static WorkspaceControlError invalid_input(std::string text) {
    return {Kind::InvalidInput, std::move(text)};
  }
  static WorkspaceControlError active_turn(std::string text) { return {Kind::ActiveTurn, std::move(text)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }

  // "workspace not found: …", "not found: …", "io error: …", "parse error: …",
  // "invalid input: …", "workspace has active turn: …".
  std::string display() const;
  // The variant's name around the text: WorkspaceNotFound("…").
  std::string debug() const;

  bool operator==(const WorkspaceControlError&) const = default;

 private:
  Kind kind_;
  std::string text_;
};

std::string_view kind_name(WorkspaceControlError::Kind kind);

}  // namespace keshd::workspace::control
