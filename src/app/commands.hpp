#pragma once
// The commands the page calls by name with one JSON object of arguments. Each
// answers with a JSON result or one message text. Arguments are read here, in
// one place for every host: a missing argument, a wrong JSON type, a number
// out of range or an unknown command name is refused before anything runs.
#include <exception>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "app/core.hpp"
#include "base/result.hpp"
#include "runtime/asio.hpp"

namespace norvelle {

using CommandResult = Result<Json>;

// Runs one command to its end. Every command runs as its own task; commands may overlap.
rt::Task<CommandResult> run_command(Core& core, std::string name, Json args);

// The text a host answers with when a command ended by an exception.
std::string failure_text(std::exception_ptr error);

// The names of every command the core answers.
std::vector<std::string_view> command_names();

}  // namespace norvelle
