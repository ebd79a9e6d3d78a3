// The client queries the engine's contact methods need beyond the client's own.
#include "client/client.h"
#include "client/verify.h"

namespace wxr {

bool Client::code_matches(const client::Id32& contact, std::string_view code) const {
  return t_.contacts.contains(contact) && verify::attest_hash(code) == verify_hash(contact);
}

}  // namespace wxr
