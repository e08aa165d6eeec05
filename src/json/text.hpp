// JSON text written straight from records and values, without a JSON tree in between: keys in the records' declared
// order, strings escaped in one pass, and every ill-formed UTF-8 sequence (its longest well-formed prefix, at least
// one byte) written as U+FFFD. A JSON value comes out byte for byte as its compact dump with replacement would give.
//
//   std::string text = bwjson::to_text(record);
#pragma once

#include <charconv>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include "json/codec.hpp"

namespace bwjson {

// A string's JSON form (quoted, escaped) appended to out.
void append_string(std::string& out, std::string_view s);
// The length append_string would add.
std::size_t string_length(std::string_view s);
// The text with each ill-formed UTF-8 sequence replaced by U+FFFD (what append_string writes, unquoted).
std::string replace_invalid_utf8(std::string_view s);

void append_double(std::string& out, double d);  // shortest form; null when not finite

template <class T>
void append_integer(std::string& out, T v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

// A number as its source wrote it, carried in a JSON value (which has no such type of its own) so that the value's
// text keeps every digit. Only these writers know it: the text must be a JSON number.
inline constexpr std::uint8_t kRawNumberSubtype = 0x4E;
json raw_number(std::string_view text);

void append_json(std::string& out, const json& v);
void append_json(std::string& out, const ojson& v);

// Makes room for `more` bytes, moving to a buffer of exactly that size when it must grow (a string's own reserve
// would double it).
void reserve_more(std::string& out, std::size_t more);

// TextWriter<T>::write(out, v) appends v's JSON text. Types with a hand-written Writer (small values) go through it.
template <class T, class = void>
struct TextWriter {
  static void write(std::string& out, const T& v) { append_json(out, Writer<T>::write(v)); }
};

template <class T>
void write_text(std::string& out, const T& v) {
  TextWriter<T>::write(out, v);
}

template <class T>
std::string to_text(const T& v) {
  std::string out;
  write_text(out, v);
  return out;
}

template <class T>
struct TextWriter<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
  static void write(std::string& out, T v) {
    if constexpr (std::is_same_v<T, bool>) out += v ? "true" : "false";
    else if constexpr (std::is_floating_point_v<T>) append_double(out, static_cast<double>(v));
    else append_integer(out, v);
  }
};

template <>
struct TextWriter<std::string> {
  static void write(std::string& out, const std::string& v) { append_string(out, v); }
};

template <>
struct TextWriter<json> {
  static void write(std::string& out, const json& v) { append_json(out, v); }
};
template <>
struct TextWriter<ojson> {
  static void write(std::string& out, const ojson& v) { append_json(out, v); }
};

template <class T>
struct TextWriter<std::optional<T>> {
  static void write(std::string& out, const std::optional<T>& v) {
    if (v) write_text(out, *v);
    else out += "null";
  }
};

template <class T>
struct TextWriter<std::vector<T>> {
  static void write(std::string& out, const std::vector<T>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      write_text(out, v[i]);
    }
    out += ']';
  }
};

template <class T>
struct TextWriter<std::map<std::string, T>> {
  static void write(std::string& out, const std::map<std::string, T>& v) {
    out += '{';
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out += ',';
      first = false;
      append_string(out, k);
      out += ':';
      write_text(out, e);
    }
    out += '}';
  }
};

// A record: its fields in declared order.
template <class T>
struct TextWriter<T, std::enable_if_t<is_record<T>::value>> {
  static void write(std::string& out, const T& rec) {
    out += '{';
    bool first = true;
    std::apply(
        [&](const auto&... f) {
          ((out += first ? "" : ",", first = false, append_string(out, f.key), out += ':',
            write_text(out, rec.*(f.member))),
           ...);
        },
        Codec<T>::fields);
    out += '}';
  }
};

}  // namespace bwjson
