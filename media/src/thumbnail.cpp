/*
 * Sorts thumbnails by a case-sensitive prefix test; an empty one yields false.
 */
#include "thumbnail.h"

namespace tavorin::media {

bool is_web_address(std::u16string_view thumbnail) {
  return thumbnail.starts_with(u"http://") || thumbnail.starts_with(u"https://");
}

}  // namespace tavorin::media
