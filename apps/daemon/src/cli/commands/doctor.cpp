// `keshd doctor`: its grammar, how its arguments are read, and its handler.
#include "cli/commands/doctor.hpp"

#include "cli/command_spec.hpp"
#include "cli/doctor.hpp"

namespace keshd::cli::commands {
namespace {

constexpr std::string_view kName = "doctor";

Command grammar() {
  return Command(kName, "Report install status of keshd / the managed Node / pi / git as JSON");
}

Doctor read(FieldReader&) {
  return {};
}

Outcome run(const Doctor&, const CommandContext& context) {
  return outcome_of(doctor::run(context.layout, context.out));
}

}  // namespace

const CommandSpec doctor_command{
    .name = kName,
    .grammar = &grammar,
    .read = &read_as<Doctor, &read>,
    .run = &run_as<Doctor, &run>,
};

}  // namespace keshd::cli::commands
