/*
 * Forwards its arguments unchanged to RoGetActivationFactory and returns that call's result.
 */
#include "winrt_activation.h"

#include <roapi.h>

namespace tavorin::media {

HRESULT activation_factory(HSTRING class_name, REFIID iid, void** factory) {
  return RoGetActivationFactory(class_name, iid, factory);
}

}  // namespace tavorin::media
