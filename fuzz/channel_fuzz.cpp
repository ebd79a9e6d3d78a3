// Channel records: the first byte picks the decoder (post, admin list, invite,
// community, channel state record). Decoders never crash and fail only with the
// codec's three codes; what they accept encodes back to the bytes they read; a
// decoded post goes through a channel's intake without harm.
//
// Between inputs it keeps only the stored state of a freshly created channel, built
// before the first input and only read: every input restores its own channel from it.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "messaging/channel.h"
#include "messaging/channel_store.h"
#include "messaging/community.h"

namespace {

using namespace wxr;

bool known(WireError e) {
  return e == WireError::Truncated || e == WireError::Malformed || e == WireError::Invalid;
}

// Accepted records have one encoding, followed by whatever trailing bytes came.
bool prefix_of(const Bytes& encoded, ByteView in) {
  return encoded.size() <= in.size() && std::equal(encoded.begin(), encoded.end(), in.begin());
}

const channel::StateRecord& pristine() {
  static const channel::StateRecord state = [] {
    ByteArray<32> seed{};
    seed[0] = 1;
    const auto c = channel::Channel::create(crypto::Identity::from_seed(Secret<32>(seed)), "fuzz");
    return std::move(*channel::decode_state(channel::encode_state(c)));
  }();
  return state;
}

channel::Channel fresh_sink() {
  const channel::StateRecord& s = pristine();
  return channel::Channel::restore(s.invite.clone(), s.admins, s.saved, {});
}

template <class T>
void check(const wire::Result<T>& r, ByteView in) {
  if (!r) {
    if (!known(r.error())) __builtin_trap();
    return;
  }
  if (!prefix_of(r->encode(), in)) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  channel::Channel sink = fresh_sink();
  if (size == 0) return 0;
  const ByteView in(data + 1, size - 1);
  switch (data[0] % 5) {
    case 0: {
      auto p = channel::Post::decode(in);
      check(p, in);
      if (p) {
        if (p->ciphertext.size() > channel::kMaxWireCiphertext) __builtin_trap();
        (void)sink.receive(*p, channel::Key{}, p->time);
        if (sink.posts().size() > channel::kMaxPosts) __builtin_trap();
      }
      break;
    }
    case 1: {
      auto a = channel::AdminList::decode(in);
      check(a, in);
      if (a) (void)sink.update_admins(*a);
      break;
    }
    case 2: {
      auto i = channel::ChannelInvite::decode(in);
      check(i, in);
      if (i && i->name.size() > channel::kMaxInviteName) __builtin_trap();
      break;
    }
    case 3: {
      auto c = channel::Community::decode(in);
      check(c, in);
      if (c && (c->channels.size() > channel::kMaxCommunityChannels ||
                c->name.size() > channel::kMaxCommunityName)) {
        __builtin_trap();
      }
      if (c) (void)c->verify();
      break;
    }
    default: {
      auto s = channel::decode_state(in);
      if (!s) {
        if (!known(s.error())) __builtin_trap();
        break;
      }
      auto c = channel::Channel::restore(std::move(s->invite), s->admins, s->saved, {});
      if (c.neighbours().size() > channel::kMaxNeighbours) __builtin_trap();
      if (!channel::decode_state(channel::encode_state(c))) __builtin_trap();
      break;
    }
  }
  return 0;
}
