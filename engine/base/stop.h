#pragma once
// The engine's only way to give up: conditions that only a programming error or a
// broken operating system can reach. Prints the message and aborts.
#include <string_view>

namespace wxr {

[[noreturn]] void stop(std::string_view message);

}  // namespace wxr
