#pragma once
// Anti-spoofing cookies: a 16-byte keyed hash of a requester's address, port and a
// caller-chosen message under a secret that changes every 120 s. A requester that
// echoes a cookie proves it receives datagrams at its claimed address; nothing is
// stored per requester, a cookie is checked by computing it again.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>

#include "base/bytes.h"
#include "base/secret.h"
#include "base/addr.h"

namespace wxr {

namespace cookie {
inline constexpr std::size_t kLen = 16;
inline constexpr std::uint64_t kPeriodSeconds = 120;
}  // namespace cookie

using Cookie = ByteArray<cookie::kLen>;

// The answer of CookieJar::admit.
struct Admission {
  enum class Kind : std::uint8_t { Admitted, Retry };
  Kind kind = Kind::Admitted;
  Cookie cookie{};  // Retry only: the cookie to send back

  [[nodiscard]] bool admitted() const { return kind == Kind::Admitted; }
};

// Not thread-safe; one jar belongs to one owner on the network task. All times are
// whole seconds of the engine clock.
class CookieJar {
 public:
  // Fills a buffer with fresh secret bytes; the OS source unless a test injects one.
  using RandomSource = std::function<void(std::span<std::uint8_t>)>;

  // Two random secrets, period 0, disarmed.
  CookieJar();
  explicit CookieJar(RandomSource random);

  // Brings the secrets up to period now / 120. The next period keeps the current
  // secret as the previous one; any other change (a gap of more than one period, a
  // clock that went back) makes both secrets fresh so that no old cookie survives.
  void rotate(std::uint64_t now);

  // The cookie for address (IP bytes as they stand, 4 or 16, and the port; flow
  // label and scope are not used) and message under one secret.
  [[nodiscard]] static Cookie mac(const Secret<32>& secret, const SocketAddr& address,
                                  ByteView message);

  // Rotates, then true when cookie is exactly 16 bytes and equals (in constant
  // time) the cookie under the current or the previous secret.
  [[nodiscard]] bool check(std::uint64_t now, const SocketAddr& address, ByteView message,
                           ByteView cookie);

  // Rotates, then the cookie under the current secret: what a caller sends back
  // after a failed check.
  [[nodiscard]] Cookie issue(std::uint64_t now, const SocketAddr& address, ByteView message);

  // Disarmed: Admitted, without rotating. Armed: Admitted when a cookie is given and
  // check accepts it, otherwise Retry with the cookie under the current secret.
  [[nodiscard]] Admission admit(std::uint64_t now, const SocketAddr& address, ByteView message,
                                std::optional<ByteView> cookie);

  void set_armed(bool armed) { armed_ = armed; }
  [[nodiscard]] bool armed() const { return armed_; }
  [[nodiscard]] std::uint64_t period() const { return period_; }
  [[nodiscard]] const Secret<32>& current_secret() const { return current_; }

 private:
  Secret<32> fresh();

  RandomSource random_;
  Secret<32> current_;
  Secret<32> previous_;
  std::uint64_t period_ = 0;
  bool armed_ = false;
};

}  // namespace wxr
