#include "net/lookup/txt_answer.h"

// ares.h brings the platform's select() and fd_set with it.
#include <ares.h>

#include <climits>

namespace tavorin::net {

std::vector<std::string> txt_records(const uint8_t* answer, size_t size) {
  std::vector<std::string> texts;
  if (size > INT_MAX) return texts;
  ares_txt_ext* txt = nullptr;
  if (ares_parse_txt_reply_ext(answer, static_cast<int>(size), &txt) != ARES_SUCCESS) return texts;
  for (auto* t = txt; t; t = t->next) {
    // A string that starts a record starts a new text; the rest join it.
    if (t->record_start || texts.empty()) texts.emplace_back();
    texts.back().append(reinterpret_cast<const char*>(t->txt), t->length);
  }
  ares_free_data(txt);
  return texts;
}

}  // namespace tavorin::net
