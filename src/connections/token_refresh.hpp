// Background renewal of Fusion single-sign-on tokens shortly before they expire, for connections the page reports
// as connected. One task for the life of the process; one pass every 60 seconds; one renewal at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.hpp"
#include "records/connection.hpp"

namespace token_refresh {

// Connection id -> its ssoFetchedAt (0 when none) as it was when its last renewal failed.
using FailureRecord = std::map<std::string, std::uint64_t>;

// The ids of the connections that the page reports as connected.
using ConfirmedIds = std::function<std::vector<std::string>()>;

// Starts the renewal task and returns at once.
void spawn(std::shared_ptr<shell::Shell> shell, ConfirmedIds confirmed);
// The task on another period (tests); the first pass runs at once.
void spawn_every(std::shared_ptr<shell::Shell> shell, ConfirmedIds confirmed, std::chrono::milliseconds period);

// One pass over the saved connections.
void look_once(const std::shared_ptr<shell::Shell>& shell, const ConfirmedIds& confirmed, FailureRecord& failures);

// Whether the connection's token is due for renewal now.
bool due_for_refresh(const connections::Connection& connection, bool confirmed, std::uint64_t now,
                     std::optional<std::uint64_t> recorded_failure);

// The "exp" claim of a token's payload, when the token is a readable JSON Web Token.
std::optional<std::uint64_t> token_expiry(const std::string& token);

}  // namespace token_refresh
