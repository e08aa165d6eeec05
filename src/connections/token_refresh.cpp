/*
 * Renews single-sign-on tokens in the background before they run out. A detached thread calls
 * look_once at a fixed period; each pass loads the saved connections, asks due_for_refresh about
 * each in turn and renews the due ones before moving on. The failure record belongs to that thread
 * and is handed to each pass, so one pass can hold back the attempts of later ones.
 */
#include "connections/token_refresh.hpp"

#include <algorithm>
#include <cstdio>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/base64.hpp"
#include "connections/connections.hpp"
#include "connections/sso.hpp"
#include "json/text.hpp"

namespace token_refresh {

namespace {

constexpr std::uint64_t kRenewWithin = 600;  // seconds before expiry

}  // namespace

std::optional<std::uint64_t> token_expiry(const std::string& token) {
  auto dot = token.find('.');
  if (dot == std::string::npos) return std::nullopt;
  std::string_view payload(token);
  payload = payload.substr(dot + 1);
  // Without a second dot, find gives npos and the rest of the token is taken as the payload.
  payload = payload.substr(0, payload.find('.'));
  while (payload.ends_with('=')) payload.remove_suffix(1);
  auto bytes = base64::decode_url(payload);
  if (!bytes) return std::nullopt;
  // The false turns parse exceptions off; malformed JSON comes back as a discarded value, tested
  // next.
  auto claims = nlohmann::json::parse(*bytes, nullptr, false);
  if (claims.is_discarded() || !claims.is_object()) return std::nullopt;
  auto exp = claims.find("exp");
  // A negative, fractional or quoted "exp" counts as no expiry.
  if (exp == claims.end() || !exp->is_number_unsigned()) return std::nullopt;
  return exp->get<std::uint64_t>();
}

bool due_for_refresh(const connections::Connection& c, bool confirmed, std::uint64_t now,
                     std::optional<std::uint64_t> recorded_failure) {
  if (c.authType != connections::SignIn::sso || !confirmed) return false;
  if (c.kind != connections::Kind::fusion) return false;
  if (!c.ssoToken) return false;
  auto exp = token_expiry(*c.ssoToken);
  if (!exp) return false;
  // Must come before the subtraction below, which is unsigned and would wrap to a huge number for
  // a token already expired.
  if (*exp <= now) return false;
  // A failure blocks retries only while the fetch time is the one recorded; a newly fetched token
  // with another time lifts the block.
  if (recorded_failure && c.ssoFetchedAt && *recorded_failure == *c.ssoFetchedAt) return false;
  // With an expiry of 10000, the token is due from 9400 on (600 left) but not at 9399 (601 left).
  return *exp - now <= kRenewWithin;
}

void look_once(const std::shared_ptr<shell::Shell>& shell, const ConfirmedIds& confirmed_ids, FailureRecord& failures) {
  auto all = connections::all_connections(*shell);
  if (!all) return;
  auto confirmed = confirmed_ids();
  std::uint64_t now = connections::now_seconds();
  for (const auto& c : *all) {
    bool is_confirmed = std::find(confirmed.begin(), confirmed.end(), c.id) != confirmed.end();
    std::optional<std::uint64_t> recorded;
    if (auto it = failures.find(c.id); it != failures.end()) recorded = it->second;
    if (!due_for_refresh(c, is_confirmed, now, recorded)) continue;
    // Skipped without recording a failure, so the next pass may try again.
    if (sso::sign_in_busy(c.id)) continue;
    std::fprintf(stderr, "[token_refresh] %s expires soon, refreshing silently\n", c.nickname.c_str());
    auto renewed = sso::refresh_silently(shell, c.id);
    if (renewed) {
      failures.erase(c.id);
      (void)shell->emit("connections://changed", {bwjson::to_text(c.id)});  // a failed send is ignored
    } else {
      std::fprintf(stderr, "[token_refresh] %s: %s\n", c.nickname.c_str(), renewed.error().c_str());
      failures[c.id] = c.ssoFetchedAt.value_or(0);
    }
  }
}

void spawn_every(std::shared_ptr<shell::Shell> shell, ConfirmedIds confirmed, std::chrono::milliseconds period) {
  // A thread of its own: a pass blocks while a silent sign-in runs. Ticks lie on a fixed grid from the start; an
  // overdue tick completes at once, and passes never overlap.
  std::thread([shell = std::move(shell), confirmed = std::move(confirmed), period] {
    FailureRecord failures;
    auto next = std::chrono::steady_clock::now();
    for (;;) {
      std::this_thread::sleep_until(next);
      // An exception leaving the thread's function would end the whole process; caught here, it
      // costs the rest of one pass.
      try {
        look_once(shell, confirmed, failures);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "[token_refresh] pass failed: %s\n", e.what());
      }
      next += period;
    }
  }).detach();
}

void spawn(std::shared_ptr<shell::Shell> shell, ConfirmedIds confirmed) {
  spawn_every(std::move(shell), std::move(confirmed), std::chrono::seconds(60));
}

}  // namespace token_refresh
