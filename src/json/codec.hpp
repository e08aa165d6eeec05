// Records declared once: a struct plus one field table, from which the strict reader and the ordered writer come.
//
//   struct Theme { std::string mode = "dark"; };
//   template <> struct bwjson::Codec<Theme> {
//     static constexpr std::string_view name = "Theme";
//     static constexpr auto fields = std::tuple{bwjson::field("mode", &Theme::mode)};
//   };
//
// Presence rules: `field` (the default) takes the member's value in `T{}` when the key is absent; null is accepted
// only when the member is a std::optional (so an optional member with a non-null default tells absent from null).
// `required` fails an absent key with "missing field `key`". Keys the record does not name are ignored.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>

namespace bwjson {

using json = nlohmann::json;
using ojson = nlohmann::ordered_json;

template <class T>
struct Codec;  // specialised per record

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  bool required;
};

template <class R, class M>
constexpr Field<R, M> field(std::string_view key, M R::*member) {
  return {key, member, false};
}
template <class R, class M>
constexpr Field<R, M> required(std::string_view key, M R::*member) {
  return {key, member, true};
}

template <class T, class = void>
struct is_record : std::false_type {};
template <class T>
struct is_record<T, std::void_t<decltype(Codec<T>::fields)>> : std::true_type {};

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// How a value appears in a type complaint: "null", "integer `5`", "string \"x\"", "sequence", "map".
std::string describe(const json& j);
std::string invalid_type(const json& j, std::string_view expected);

using Error = std::string;

// Where a read failed, for readers that can point into the text the value came from (see parse.hpp).
// Off unless `located` turns it on for the current thread.
struct Step {
  std::string key;  // an object member, when not `is_index`
  std::size_t index = 0;
  bool is_index = false;
};
struct Trail {
  bool active = false;
  std::vector<Step> stack;                    // the member being read
  std::optional<std::vector<Step>> failed;  // where the first failure arose
};
Trail& trail();

// Marks the current place (plus `step`, if any) as the failure's place, unless one is marked already.
inline void mark_failure(const Step* step = nullptr) {
  auto& t = trail();
  if (!t.active || t.failed) return;
  t.failed = t.stack;
  if (step) t.failed->push_back(*step);
}

// Reads a member with its step on the trail.
template <class F>
std::optional<Error> with_step(Step step, F&& read_member) {
  auto& t = trail();
  if (!t.active) return read_member();
  t.stack.push_back(step);
  auto err = read_member();
  if (err) mark_failure();
  t.stack.pop_back();
  return err;
}

// Reader<T>::read(j, out) answers an error text or nothing. Specialise it for types with their own JSON form.
template <class T, class = void>
struct Reader;

template <class T>
std::optional<Error> read_into(const json& j, T& out) {
  return Reader<T>::read(j, out);
}

template <class T>
std::expected<T, Error> read(const json& j) {
  T out{};
  if (auto err = read_into(j, out)) return std::unexpected(*err);
  return out;
}

template <>
struct Reader<std::string> {
  static std::optional<Error> read(const json& j, std::string& out) {
    if (!j.is_string()) return invalid_type(j, "a string");
    out = j.get_ref<const std::string&>();
    return std::nullopt;
  }
};

template <>
struct Reader<bool> {
  static std::optional<Error> read(const json& j, bool& out) {
    if (!j.is_boolean()) return invalid_type(j, "a boolean");
    out = j.get<bool>();
    return std::nullopt;
  }
};

template <>
struct Reader<double> {
  static std::optional<Error> read(const json& j, double& out) {
    if (!j.is_number()) return invalid_type(j, "f64");
    out = j.get<double>();
    return std::nullopt;
  }
};

// The deepest nesting of arrays and objects that a document or a free JSON value may have: deeper ones are
// refused, so nothing that copies, converts or writes a value recurses without a bound.
inline constexpr std::size_t kMaxDepth = 512;
std::string too_deep_message();  // "nesting deeper than 512 levels"
// Whether the value nests arrays and objects more than `limit` levels deep; iterative.
bool deeper_than(const json& j, std::size_t limit);

template <>
struct Reader<json> {
  static std::optional<Error> read(const json& j, json& out) {
    if (deeper_than(j, kMaxDepth)) return too_deep_message();
    out = j;
    return std::nullopt;
  }
};

template <class T>
constexpr std::string_view int_name() {
  if constexpr (std::is_same_v<T, std::uint8_t>) return "u8";
  else if constexpr (std::is_same_v<T, std::uint16_t>) return "u16";
  else if constexpr (std::is_same_v<T, std::uint32_t>) return "u32";
  else if constexpr (std::is_same_v<T, std::uint64_t>) return "u64";
  else if constexpr (std::is_same_v<T, std::int8_t>) return "i8";
  else if constexpr (std::is_same_v<T, std::int16_t>) return "i16";
  else if constexpr (std::is_same_v<T, std::int32_t>) return "i32";
  else return "i64";
}

template <class T>
struct Reader<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static std::optional<Error> read(const json& j, T& out) {
    if (j.is_number_unsigned()) {
      auto v = j.get<std::uint64_t>();
      if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
        return "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(int_name<T>());
      out = static_cast<T>(v);
      return std::nullopt;
    }
    if (j.is_number_integer()) {
      auto v = j.get<std::int64_t>();
      if constexpr (std::is_unsigned_v<T>) {
        if (v < 0) return "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(int_name<T>());
        if (static_cast<std::uint64_t>(v) > static_cast<std::uint64_t>(std::numeric_limits<T>::max()))
          return "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(int_name<T>());
      } else {
        if (v < static_cast<std::int64_t>(std::numeric_limits<T>::min()) ||
            v > static_cast<std::int64_t>(std::numeric_limits<T>::max()))
          return "invalid value: integer `" + std::to_string(v) + "`, expected " + std::string(int_name<T>());
      }
      out = static_cast<T>(v);
      return std::nullopt;
    }
    return invalid_type(j, int_name<T>());
  }
};

template <class T>
struct Reader<std::optional<T>> {
  static std::optional<Error> read(const json& j, std::optional<T>& out) {
    if (j.is_null()) {
      out.reset();
      return std::nullopt;
    }
    T v{};
    if (auto err = read_into(j, v)) return err;
    out = std::move(v);
    return std::nullopt;
  }
};

template <class T>
struct Reader<std::vector<T>> {
  static std::optional<Error> read(const json& j, std::vector<T>& out) {
    if (!j.is_array()) return invalid_type(j, "a sequence");
    std::vector<T> items;
    items.reserve(j.size());
    for (std::size_t i = 0; i < j.size(); ++i) {
      T v{};
      if (auto err = with_step({{}, i, true}, [&] { return read_into(j[i], v); })) return err;
      items.push_back(std::move(v));
    }
    out = std::move(items);
    return std::nullopt;
  }
};

template <class T>
struct Reader<std::map<std::string, T>> {
  static std::optional<Error> read(const json& j, std::map<std::string, T>& out) {
    if (!j.is_object()) return invalid_type(j, "a map");
    std::map<std::string, T> items;
    for (const auto& [k, e] : j.items()) {
      T v{};
      if (auto err = with_step({k, 0, false}, [&] { return read_into(e, v); })) return err;
      items.insert_or_assign(k, std::move(v));
    }
    out = std::move(items);
    return std::nullopt;
  }
};

template <class T>
struct Reader<T, std::enable_if_t<is_record<T>::value>> {
  static std::optional<Error> read(const json& j, T& out) {
    constexpr auto& fields = Codec<T>::fields;
    constexpr std::size_t count = std::tuple_size_v<std::decay_t<decltype(fields)>>;
    T rec{};
    std::optional<Error> err;
    if (j.is_object()) {
      // The keys that are there first, then the required ones that are not.
      std::apply([&](const auto&... f) { (void)((read_field(j, rec, f, err), !err) && ...); }, fields);
      if (!err) std::apply([&](const auto&... f) { (void)((check_present(j, f, err), !err) && ...); }, fields);
    } else if (j.is_array()) {
      // The positional form: the members' values in declared order, then the check for surplus elements.
      std::size_t i = 0;
      std::apply(
          [&](const auto&... f) {
            (void)((read_element(j, i++, rec, f, err, count), !err) && ...);
          },
          fields);
      if (!err && j.size() > count) {
        mark_failure();
        return "invalid length " + std::to_string(j.size()) + ", expected fewer elements in array";
      }
    } else {
      return invalid_type(j, "struct " + std::string(Codec<T>::name));
    }
    if (err) return err;
    out = std::move(rec);
    return std::nullopt;
  }

 private:
  static Error invalid_length(std::size_t got, std::size_t count) {
    return "invalid length " + std::to_string(got) + ", expected struct " + std::string(Codec<T>::name) + " with " +
           std::to_string(count) + " elements";
  }
  template <class M>
  static void read_field(const json& j, T& rec, const Field<T, M>& f, std::optional<Error>& err) {
    auto it = j.find(f.key);
    if (it == j.end()) return;
    err = with_step({std::string(f.key), 0, false}, [&] { return read_into(*it, rec.*(f.member)); });
  }
  template <class M>
  static void check_present(const json& j, const Field<T, M>& f, std::optional<Error>& err) {
    if (!f.required || j.contains(f.key)) return;
    mark_failure();
    err = "missing field `" + std::string(f.key) + "`";
  }
  template <class M>
  static void read_element(const json& j, std::size_t i, T& rec, const Field<T, M>& f, std::optional<Error>& err,
                           std::size_t count) {
    if (i >= j.size()) {
      if (f.required) {
        mark_failure();
        err = invalid_length(j.size(), count);
      }
      return;
    }
    err = with_step({{}, i, true}, [&] { return read_into(j[i], rec.*(f.member)); });
  }
};

// ---- writing ----

template <class T, class = void>
struct Writer;

template <class T>
ojson write(const T& v) {
  return Writer<T>::write(v);
}

template <class T>
struct Writer<T, std::enable_if_t<std::is_arithmetic_v<T> || std::is_same_v<T, std::string>>> {
  static ojson write(const T& v) { return ojson(v); }
};

// Member by member, so text that is not valid UTF-8 is carried over (dumping fails on it later, as a value).
ojson ordered(const json& v);

template <>
struct Writer<json> {
  static ojson write(const json& v) { return ordered(v); }
};
template <>
struct Writer<ojson> {
  static ojson write(const ojson& v) { return v; }
};

template <class T>
struct Writer<std::optional<T>> {
  static ojson write(const std::optional<T>& v) { return v ? bwjson::write(*v) : ojson(nullptr); }
};

template <class T>
struct Writer<std::vector<T>> {
  static ojson write(const std::vector<T>& v) {
    ojson out = ojson::array();
    for (const auto& e : v) out.push_back(bwjson::write(e));
    return out;
  }
};

template <class T>
struct Writer<std::map<std::string, T>> {
  static ojson write(const std::map<std::string, T>& v) {
    ojson out = ojson::object();
    for (const auto& [k, e] : v) out[k] = bwjson::write(e);
    return out;
  }
};

template <class T>
struct Writer<T, std::enable_if_t<is_record<T>::value>> {
  static ojson write(const T& rec) {
    ojson out = ojson::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.key)] = bwjson::write(rec.*(f.member))), ...); },
               Codec<T>::fields);
    return out;
  }
};

// A JSON value with object keys sorted (the MCP server's form).
json sorted(const ojson& v);

// Text forms. Both fail only on a key or string that is not valid UTF-8: "The text of `tabs[0].title` is not valid
// UTF-8." names the first one, "The text is not valid UTF-8." a string that is the whole value.
std::expected<std::string, Error> dump_pretty(const ojson& v);
std::expected<std::string, Error> dump_compact(const ojson& v);

}  // namespace bwjson
