// The survivor rule for two live sessions with one peer: each side must reach the
// same answer from its own view, or the pair closes both connections in turn.
#include "client/session_choice.h"

#include <gtest/gtest.h>

namespace wxr::client {
namespace {

TEST(SessionChoice, KeepOrReplaceTable) {
  struct Case {
    const char* name;
    DuplicateSession d;
    bool keep_new;
  };
  const Case cases[] = {
      // A direct path beats a relayed one, whatever else holds.
      {"direct replaces relayed", {.new_direct = true, .old_relayed = true, .crossing = true},
       true},
      {"relayed never replaces direct",
       {.new_direct = false, .old_relayed = false, .mine = true, .new_exporter_lower = true},
       false},
      // Crossing dials: the smaller identity's dial survives on both sides.
      {"crossing, larger id, own dial",
       {.new_direct = true, .crossing = true, .mine = true, .own_id_higher = true}, false},
      {"crossing, larger id, peer's dial",
       {.new_direct = true, .crossing = true, .mine = false, .own_id_higher = true}, true},
      {"crossing, smaller id, own dial",
       {.new_direct = true, .crossing = true, .mine = true, .own_id_higher = false}, true},
      {"crossing ignores the exporters",
       {.new_direct = true, .crossing = true, .mine = false, .new_exporter_lower = false,
        .own_id_higher = false},
       false},
      // The peer redials: it lost the old session, unless both are one redemption.
      {"peer redials", {.new_direct = true, .mine = false}, true},
      {"peer, same redemption, higher exporter",
       {.new_direct = true, .mine = false, .same_redemption = true}, false},
      {"peer, same redemption, lower exporter",
       {.new_direct = true, .mine = false, .same_redemption = true, .new_exporter_lower = true},
       true},
      // This side redials: the lower exporter wins.
      {"own redial, higher exporter", {.new_direct = true, .mine = true}, false},
      {"own redial, lower exporter",
       {.new_direct = true, .mine = true, .new_exporter_lower = true}, true},
      {"both relayed, own redial, lower exporter",
       {.new_direct = false, .old_relayed = true, .mine = true, .new_exporter_lower = true},
       true},
      // The peer restarted on its old address: nothing was heard on the live one
      // since a dial of the peer lost to it, so the next dial replaces it even
      // where a crossing would keep the live one.
      {"silent live one, crossing it would win",
       {.new_direct = true, .crossing = true, .mine = false, .own_id_higher = false,
        .old_unanswered = true},
       true},
      {"silent direct one, relayed dial",
       {.new_direct = false, .old_relayed = false, .mine = false, .old_unanswered = true}, true},
      {"silent live one, same redemption, higher exporter",
       {.new_direct = true, .mine = false, .same_redemption = true, .old_unanswered = true},
       true},
  };
  for (const auto& c : cases) EXPECT_EQ(keep_new_session(c.d), c.keep_new) << c.name;
}

// Two sides see one crossing pair from opposite ends: exactly one connection must
// survive, whichever identity is larger.
TEST(SessionChoice, BothSidesOfACrossingAgree) {
  for (bool a_higher : {false, true}) {
    // Connection 1 was dialled by A, connection 2 by B; each side judges the one it
    // saw second as "new". A saw 2 second (the peer's dial), B saw 1 second.
    const DuplicateSession at_a{.new_direct = true, .crossing = true, .mine = false,
                                .own_id_higher = a_higher};
    const DuplicateSession at_b{.new_direct = true, .crossing = true, .mine = false,
                                .own_id_higher = !a_higher};
    // A keeping 2 must mean B dropping 1.
    EXPECT_NE(keep_new_session(at_a), keep_new_session(at_b)) << a_higher;
  }
}

}  // namespace
}  // namespace wxr::client
