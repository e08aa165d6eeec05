// The exact reader of a whole document into a value.
#include "json/exact_walker.hpp"

namespace bwjson {

std::expected<json, std::string> read_exact(std::string_view text, exact::UniqueNames unique_names) {
  text = exact::without_bom(text);
  simdjson::padded_string padded(text);
  exact::Walker w(padded, unique_names);
  json root;
  auto done = exact::walk_document(w, padded, padded.size() + simdjson::SIMDJSON_PADDING, &root,
                                   [&](exact::od::value v) { return w.value<true>(v, &root, 0); });
  if (!done) return std::unexpected(done.error());
  return root;
}

}  // namespace bwjson
