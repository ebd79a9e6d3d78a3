#pragma once
// Included by test programs: a Mainline client that a test's client makes starts
// from an empty bootstrap table, so no test reaches the public DHT.
#include "client/client_mainline.h"

namespace wxr::client::testing {

inline const bool kNoPublicMainline = [] {
  mainline_fallback::set_default_table({});
  return true;
}();

}  // namespace wxr::client::testing
