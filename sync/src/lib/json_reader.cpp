#include "lib/json_reader.h"

#include <string>
#include <utility>
#include <vector>

#include "lib/json_error_text.h"

namespace tavorin::sync {
namespace {

using json = nlohmann::json;

// Builds the document like nlohmann's own DOM parser, but stops at a repeated
// key or at too deep a nesting, which nlohmann accepts silently.
class StrictDomBuilder {
 public:
  explicit StrictDomBuilder(json& root) : root_(root) {}

  const std::string& error() const { return error_; }

  bool null() { put(nullptr); return true; }
  bool boolean(bool value) { put(value); return true; }
  bool number_integer(json::number_integer_t value) { put(value); return true; }
  bool number_unsigned(json::number_unsigned_t value) { put(value); return true; }
  bool number_float(json::number_float_t value, const json::string_t&) { put(value); return true; }
  bool string(json::string_t& value) { put(std::move(value)); return true; }
  bool binary(json::binary_t& value) { put(json::binary(std::move(value))); return true; }

  bool start_object(std::size_t) { return open(json::object()); }
  bool end_object() { open_.pop_back(); return true; }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_array() { open_.pop_back(); return true; }

  bool key(json::string_t& name) {
    json& object = *open_.back();
    if (object.contains(name)) {
      error_ = "duplicate key " + json_string_literal(name) + " in an object";
      return false;
    }
    member_ = &object[name];
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& error) {
    error_ = readable_json_error(error.what());
    return false;
  }

 private:
  bool open(json container) {
    if (open_.size() >= kMaxJsonDepth) {
      error_ = "JSON nested deeper than " + std::to_string(kMaxJsonDepth) + " levels";
      return false;
    }
    open_.push_back(put(std::move(container)));
    return true;
  }

  // Places a value where the parser is: the root, the end of the innermost
  // array, or the member whose key came last. Pointers to open containers
  // stay valid because a container only grows while it is the innermost one.
  json* put(json value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    json& container = *open_.back();
    if (container.is_array()) {
      auto& items = container.get_ref<json::array_t&>();
      items.push_back(std::move(value));
      return &items.back();
    }
    *member_ = std::move(value);
    return member_;
  }

  json& root_;
  std::vector<json*> open_;
  json* member_ = nullptr;
  std::string error_;
};

}  // namespace

Result<json> parse_json_strictly(std::string_view text) {
  json root;
  StrictDomBuilder builder(root);
  bool parsed = false;
  try {
    parsed = json::sax_parse(text, &builder, json::input_format_t::json, /*strict=*/true,
                             /*ignore_comments=*/false);
  } catch (const std::exception& error) {
    // Only allocation failures can get here; the parser reports everything else.
    return SyncError::failed(readable_json_error(error.what()));
  }
  if (!parsed) return SyncError::failed(builder.error());
  return root;
}

}  // namespace tavorin::sync
