// The probes of Autonomous Database and Integration Cloud connections: one small request each, nothing kept.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "shell/shell.hpp"

namespace connections {

// Runs "select 1 from dual" through ORDS on the named (else the active) connection.
std::expected<void, std::string> check_atp_connection(shell::Shell& shell, const std::optional<std::string>& id);

// Lists one integration of the named (else the active) connection and requires a JSON answer.
std::expected<void, std::string> check_oic_connection(shell::Shell& shell, const std::optional<std::string>& id);

// The check's text for a single-sign-on connection whose URL names no instance.
std::string oic_check_instance_url_message();

}  // namespace connections
