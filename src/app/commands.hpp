// The command dispatcher: one table maps each command name to its mode and its body, with the keys its arguments
// are read from.
#pragma once

#include <array>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "json/codec.hpp"
#include "json/text.hpp"

namespace app {

using bwjson::json;
using bwjson::ojson;

// A command's answer: the result, or the failure value (a message string; write_text_file's tagged object).
using Answer = shell::CommandAnswer;
using Call = shell::CommandCall;

enum class Mode { sync, async };

struct Ctx;
struct Command {
  std::string_view name;
  Mode mode;
  Answer (*run)(const Ctx&);
};

// Handles a call of a command in the table (a synchronous one is answered before this returns; an asynchronous
// one runs on a thread of its own) and answers true; any other name is left unanswered and answers false.
bool dispatch(const App& app, Call call);

// dispatch, answering a name that is not in the table with the not-found failure.
void dispatch_or_refuse(const App& app, Call call);

// Runs one command of the table in its mode. A body that throws is answered with failed_message; the program
// goes on.
void run_command(const App& app, const Command& command, Call call);

const std::vector<Command>& command_table();
std::string not_found_message(std::string_view name);
std::string failed_message(std::string_view name, std::string_view what);

// One JSON parameter of a call: an absent key or null gives no value for a std::optional type and a missing-key
// failure otherwise; the failure names the key and the command.
template <class T>
std::expected<T, std::string> read_command_arg(const json& args, std::string_view command, std::string_view key) {
  auto fail = [&](const std::string& cause) {
    return std::unexpected("invalid args `" + std::string(key) + "` for command `" + std::string(command) +
                           "`: " + cause);
  };
  if (!args.is_object()) return fail(bwjson::invalid_type(args, "a map"));
  auto it = args.find(key);
  if (it == args.end()) {
    if constexpr (bwjson::is_optional<T>::value) return T{};
    else return fail("missing required key " + std::string(key));
  }
  T out{};
  if (auto err = bwjson::read_into(*it, out)) return fail(*err);
  return out;
}

// A value's JSON text, as an answer carries it.
template <class T>
shell::JsonText json_text(const T& v) {
  return {bwjson::to_text(v)};
}

template <class T>
shell::JsonText failure_value(const T& e) {
  if constexpr (std::is_convertible_v<T, std::string>) return json_text(std::string(e));
  else return json_text(e);
}

// Turns a body's outcome into an answer: expected<T, E>, expected<void, E> or a plain value (cannot fail).
template <class R>
Answer to_answer(R&& r) {
  using V = std::decay_t<R>;
  if constexpr (requires { typename V::error_type; typename V::value_type; }) {
    if (!r) return std::unexpected(failure_value(r.error()));
    if constexpr (std::is_void_v<typename V::value_type>) return shell::JsonText{"null"};
    else return json_text(*r);
  } else {
    return json_text(r);
  }
}

struct Ctx {
  const App& app;
  const json& args;
  std::string_view name;

  // Reads the parameters in key order (the first failure wins and the body does not run), then runs the body.
  template <class... A, class F>
  Answer with(const std::array<std::string_view, sizeof...(A)>& keys, F&& body) const {
    return with_impl<A...>(keys, body, std::index_sequence_for<A...>{});
  }

 private:
  template <class... A, class F, std::size_t... I>
  Answer with_impl(const std::array<std::string_view, sizeof...(A)>& keys, F& body, std::index_sequence<I...>) const {
    std::tuple<A...> values;
    std::optional<std::string> err;
    [[maybe_unused]] auto read_one = [&]<std::size_t K>(std::integral_constant<std::size_t, K>) {
      if (err) return;
      auto r = read_command_arg<std::tuple_element_t<K, std::tuple<A...>>>(args, name, keys[K]);
      if (r) std::get<K>(values) = std::move(*r);
      else err = r.error();
    };
    (read_one(std::integral_constant<std::size_t, I>{}), ...);
    if (err) return std::unexpected(json_text(*err));
    if constexpr (std::is_void_v<decltype(std::apply(body, std::move(values)))>) {
      std::apply(body, std::move(values));
      return shell::JsonText{"null"};
    } else {
      return to_answer(std::apply(body, std::move(values)));
    }
  }
};

}  // namespace app
