#include "lib/json_writer.h"

#include <exception>
#include <utility>

#include "lib/json_error_text.h"

namespace tavorin::sync {

Result<void> append_compact_json(const nlohmann::ordered_json& value, std::string& out) {
  // dump() would build its own string; the serializer behind it appends to
  // ours, so the caller decides how the buffer starts out.
  try {
    nlohmann::detail::serializer<nlohmann::ordered_json> serializer(
        nlohmann::detail::output_adapter<char, std::string>(out), ' ',
        nlohmann::ordered_json::error_handler_t::strict);
    serializer.dump(value, /*pretty_print=*/false, /*ensure_ascii=*/false, /*indent_step=*/0);
  } catch (const std::exception& error) {
    return SyncError::failed(readable_json_error(error.what()));
  }
  return {};
}

Result<std::string> to_compact_json(const nlohmann::ordered_json& value) {
  std::string out;
  auto written = append_compact_json(value, out);
  if (!written) return std::move(written).error();
  return out;
}

}  // namespace tavorin::sync
