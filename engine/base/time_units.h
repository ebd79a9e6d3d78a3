#pragma once
// Durations in the engine clock's unit, the microsecond.
#include <cstdint>

namespace wxr {

inline constexpr std::uint64_t kMillisecond = 1'000;
inline constexpr std::uint64_t kSecond = 1'000 * kMillisecond;
inline constexpr std::uint64_t kMinute = 60 * kSecond;
inline constexpr std::uint64_t kHour = 60 * kMinute;

}  // namespace wxr
