#pragma once
// Which of two live sessions with one peer survives. Both sides run this rule on
// the facts they share, so they must pick the same connection, or each closes the
// one the other kept and the pair flaps.

namespace wxr::client {

struct DuplicateSession {
  bool new_direct = false;      // the new connection runs on a direct path
  bool old_relayed = false;     // the live one runs through a relay
  bool crossing = false;        // the two were dialled from opposite sides
  bool mine = false;            // this side dialled the new one
  bool same_redemption = false; // the live one is the recent session of the same PSK
  bool new_exporter_lower = false;  // the new session's exporter sorts first
  bool own_id_higher = false;   // this device's identity is the larger (or equal)
  bool old_unanswered = false;  // nothing heard on the live one since a peer's dial lost to it
};

// True to keep the new connection and retire the live one. A live one that has
// stayed silent since a dial of the peer lost to it has lost its peer (restarted
// on its old address, where nothing knows the connection): whatever is new
// replaces it. Otherwise a direct path beats a relayed one; of a crossing pair the
// smaller identity's dial survives. A new session the peer dialled replaces the
// live one (a peer that redials has lost its old one) unless both come from one
// redemption; there, and for this side's own redials, the lower exporter wins.
[[nodiscard]] constexpr bool keep_new_session(const DuplicateSession& d) {
  if (d.old_unanswered) return true;
  if (d.new_direct == d.old_relayed) return d.old_relayed;
  if (d.crossing) return d.own_id_higher != d.mine;
  if (!d.mine) return !d.same_redemption || d.new_exporter_lower;
  return d.new_exporter_lower;
}

}  // namespace wxr::client
