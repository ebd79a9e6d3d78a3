#include "store/shred.h"

#include <algorithm>

#include "keys/crypto.h"

namespace wxr {
namespace shred {
namespace {

constexpr std::string_view kMagic = "WSH1";
constexpr std::string_view kLabel = "wexmor/shred/v1|";
constexpr ByteArray<12> kZeroNonce{};

Bytes associated_data(std::string_view key) {
  Bytes ad(kLabel.size() + key.size());
  std::copy(kLabel.begin(), kLabel.end(), ad.begin());
  std::copy(key.begin(), key.end(), ad.begin() + static_cast<std::ptrdiff_t>(kLabel.size()));
  return ad;
}

bool is_shredded(ByteView v) {
  return v.size() >= kMagic.size() && std::equal(kMagic.begin(), kMagic.end(), v.begin());
}

// The first complete 32-byte key of ring that opens the shredded record v, with
// the plaintext; a trailing piece shorter than 32 bytes ends the search.
struct Opened {
  std::size_t offset;
  Bytes plaintext;
};
std::optional<Opened> open_with_ring(ByteView ring, std::string_view key, ByteView v) {
  const Bytes ad = associated_data(key);
  for (std::size_t off = 0; off + 32 <= ring.size(); off += 32) {
    const Secret<32> k = Secret<32>::from(ring.subspan(off, 32));
    if (auto pt = crypto::chacha_open(k, kZeroNonce, ad, v.subspan(kMagic.size()))) {
      return Opened{off, std::move(*pt)};
    }
  }
  return std::nullopt;
}

void wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }

}  // namespace

bool is_wrapped(std::string_view key) { return key.size() >= 4 && key.starts_with("log/"); }

std::string key_name(std::string_view key) { return "mk/" + std::string(key.substr(4)); }

}  // namespace shred

using namespace shred;

std::optional<Bytes> ShredStore::get(std::string_view key) const {
  if (!is_wrapped(key)) return inner_->get(key);
  std::optional<Bytes> v = inner_->get(key);
  if (!v || !is_shredded(*v)) return v;
  std::optional<Bytes> ring = inner_->get(key_name(key));
  if (!ring) return std::nullopt;
  std::optional<Opened> opened = open_with_ring(*ring, key, *v);
  wipe(*ring);
  if (!opened) return std::nullopt;
  return std::move(opened->plaintext);
}

StoreStatus ShredStore::put(std::string_view key, ByteView value) {
  if (!is_wrapped(key)) return inner_->put(key, value);
  if (!store::valid_key(key)) return std::unexpected(StoreError::BadKey);
  const std::string mk = key_name(key);
  const Secret<32> fresh = crypto::random_secret<32>();
  auto sealed_with = [&] {
    const Bytes ct = crypto::chacha_seal(fresh, shred::kZeroNonce, associated_data(key), value);
    Bytes sealed;
    sealed.reserve(shred::kMagic.size() + ct.size());
    sealed.insert(sealed.end(), shred::kMagic.begin(), shred::kMagic.end());
    sealed.insert(sealed.end(), ct.begin(), ct.end());
    return sealed;
  };
  if (depth_ > 0) {
    if (StoreStatus st = inner_->put(mk, fresh.view()); !st) return st;
    return inner_->put(key, sealed_with());
  }
  SecretBytes ring(fresh.view());
  if (std::optional<Bytes> old = inner_->get(mk)) {
    std::optional<Opened> opened;
    if (std::optional<Bytes> cur = inner_->get(key); cur && is_shredded(*cur)) {
      opened = open_with_ring(*old, key, *cur);
    }
    if (opened) {
      wipe(opened->plaintext);
      ring.append(ByteView(*old).subspan(opened->offset, 32));
    } else {
      ring.append(ByteView(*old).first(std::min<std::size_t>(old->size(), 64)));
    }
    wipe(*old);
  }
  // The record on disk stays readable whatever happens from here on.
  // Unflushed, the grown ring might not survive a crash: go no further.
  if (!inner_->put(mk, ring.view())) return std::unexpected(StoreError::Io);
  ring.wipe();

  if (StoreStatus st = inner_->put(key, sealed_with()); !st && st.error() != StoreError::NotDurable) {
    return st;
  }
  // Drops only keys that open nothing any more; a failure here costs no data.
  (void)inner_->put(mk, fresh.view());
  return {};
}

StoreStatus ShredStore::del(std::string_view key) {
  if (!is_wrapped(key)) return inner_->del(key);
  StoreStatus shredded = inner_->del(key_name(key));
  StoreStatus removed = inner_->del(key);
  return shredded ? removed : shredded;
}

}  // namespace wxr
