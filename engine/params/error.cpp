#include "params/error.h"

namespace wxr::api {

std::string EngineError::shown() const {
  switch (kind) {
    case Kind::InvalidArgument:
      return "invalid argument: " + text;
    case Kind::Io:
      return "io: " + text;
    case Kind::Coded:
      break;
  }
  return code + ": " + text;
}

}  // namespace wxr::api
