#include "messaging/backup.h"

#include <argon2.h>

#include <algorithm>
#include <set>
#include <string>

#include "keys/crypto.h"
#include "base/wire.h"

namespace wxr {

std::string_view backup_error_code(BackupError e) {
  switch (e) {
    case BackupError::BadBackup:
      return "BAD_BACKUP";
    case BackupError::WrongSecret:
      return "WRONG_SECRET";
    case BackupError::Truncated:
      return "TRUNCATED";
    case BackupError::Kdf:
      return "KDF";
    case BackupError::Io:
      return "IO";
  }
  return "BAD_BACKUP";
}

namespace backup {
namespace {

constexpr std::string_view kSnapshotMagic = "WXKV";
constexpr std::string_view kBlobMagic = "WXBK";
constexpr std::uint8_t kVersion = 2;
constexpr std::size_t kWrapAdLen = 22;
constexpr std::size_t kTagLen = 16;
constexpr ByteArray<12> kZeroNonce{};

using Unexpected = std::unexpected<BackupError>;

std::uint8_t mode_of(BackupSecret::Kind k) { return k == BackupSecret::Kind::Transfer ? 2 : 3; }

std::string_view kek_label(BackupSecret::Kind k) {
  return k == BackupSecret::Kind::Transfer ? "wxr/v2/backup-kek/transfer"
                                           : "wxr/v2/backup-kek/recovery";
}

Secret<32> derive_kek(const BackupSecret& secret, ByteView salt) {
  return crypto::hkdf_salt<32>(salt, secret.bytes.view(), as_bytes(kek_label(secret.kind)));
}

ByteArray<12> segment_nonce(ByteView prefix, std::uint32_t index, bool last) {
  ByteArray<12> n{};
  std::copy(prefix.begin(), prefix.begin() + 7, n.begin());
  for (int i = 0; i < 4; ++i) n[7 + i] = static_cast<std::uint8_t>(index >> (24 - 8 * i));
  n[11] = last ? 1 : 0;
  return n;
}

void put_be32(Bytes& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (24 - 8 * i)));
}

std::uint32_t be32(ByteView b) {
  return std::uint32_t{b[0]} << 24 | std::uint32_t{b[1]} << 16 | std::uint32_t{b[2]} << 8 | b[3];
}

void append_vbytes(SecretBytes& out, ByteView b) {
  wire::Writer len;
  len.varint(b.size());
  out.append(len.bytes());
  out.append(b);
}

void wipe(Bytes& b) { secure_wipe(b.data(), b.size()); }

}  // namespace

bool is_excluded(std::string_view key) {
  return std::any_of(kExcluded.begin(), kExcluded.end(),
                     [key](std::string_view p) { return key.starts_with(p); });
}

// ---- snapshots ----

std::expected<SecretBytes, BackupError> snapshot(const Store& s) {
  SecretBytes out(as_bytes(kSnapshotMagic));
  for (const std::string& key : s.keys("")) {
    if (is_excluded(key)) continue;
    std::optional<Bytes> value = s.get(key);
    if (!value) continue;
    const bool fits =
        key.size() <= kMaxKeyLen && value->size() <= kMaxValueLen && store::is_utf8(as_bytes(key));
    if (fits) {
      append_vbytes(out, as_bytes(key));
      append_vbytes(out, *value);
    }
    wipe(*value);
    if (!fits) return Unexpected(BackupError::BadBackup);
  }
  return out;
}

std::expected<std::vector<SnapshotRecord>, BackupError> parse_snapshot(ByteView bytes) {
  if (bytes.size() < 4 ||
      !std::equal(kSnapshotMagic.begin(), kSnapshotMagic.end(), bytes.begin())) {
    return Unexpected(BackupError::BadBackup);
  }
  wire::Reader r(bytes.subspan(4));
  std::vector<SnapshotRecord> records;
  while (!r.at_end()) {
    auto key = r.vbytes(kMaxKeyLen);
    if (!key || !store::is_utf8(*key)) return Unexpected(BackupError::BadBackup);
    auto value = r.vbytes(kMaxValueLen);
    if (!value) return Unexpected(BackupError::BadBackup);
    records.push_back(
        {std::string_view(reinterpret_cast<const char*>(key->data()), key->size()), *value});
  }
  return records;
}

// ---- sealed blobs ----

std::expected<Bytes, BackupError> seal(ByteView content, const BackupSecret& secret) {
  const std::size_t pieces =
      std::max<std::size_t>(1, (content.size() + kSegmentLen - 1) / kSegmentLen);
  if (pieces - 1 > 0xFFFFFFFFu) return Unexpected(BackupError::BadBackup);
  const ByteArray<16> salt = crypto::random_bytes<16>();
  const ByteArray<7> prefix = crypto::random_bytes<7>();
  const Secret<32> data_key = crypto::random_secret<32>();

  Bytes blob(kBlobMagic.begin(), kBlobMagic.end());
  blob.reserve(kHeaderLen + content.size() + pieces * (4 + kTagLen));
  blob.push_back(kVersion);
  blob.push_back(mode_of(secret.kind));
  blob.insert(blob.end(), salt.begin(), salt.end());
  {
    const Secret<32> kek = derive_kek(secret, salt);
    const Bytes wrapped = crypto::chacha_seal(kek, kZeroNonce, blob, data_key.view());
    if (wrapped.size() != 32 + kTagLen) return Unexpected(BackupError::Kdf);
    blob.insert(blob.end(), wrapped.begin(), wrapped.end());
  }
  blob.insert(blob.end(), prefix.begin(), prefix.end());
  const Bytes header(blob.begin(), blob.end());

  for (std::size_t i = 0; i < pieces; ++i) {
    const ByteView piece =
        content.subspan(i * kSegmentLen, std::min(kSegmentLen, content.size() - i * kSegmentLen));
    const auto nonce = segment_nonce(prefix, static_cast<std::uint32_t>(i), i + 1 == pieces);
    const Bytes ct = crypto::chacha_seal(data_key, nonce, header, piece);
    if (ct.size() != piece.size() + kTagLen) return Unexpected(BackupError::Kdf);
    put_be32(blob, static_cast<std::uint32_t>(ct.size()));
    blob.insert(blob.end(), ct.begin(), ct.end());
  }
  return blob;
}

std::expected<SecretBytes, BackupError> open(ByteView blob, const BackupSecret& secret) {
  if (blob.size() < kHeaderLen || !std::equal(kBlobMagic.begin(), kBlobMagic.end(), blob.begin()) ||
      blob[4] != kVersion) {
    return Unexpected(BackupError::BadBackup);
  }
  if (blob[5] != mode_of(secret.kind)) return Unexpected(BackupError::WrongSecret);
  std::optional<Secret<32>> data_key;
  {
    const Secret<32> kek = derive_kek(secret, blob.subspan(6, 16));
    std::optional<Bytes> dk =
        crypto::chacha_open(kek, kZeroNonce, blob.first(kWrapAdLen), blob.subspan(22, 48));
    if (!dk) return Unexpected(BackupError::WrongSecret);
    if (dk->size() != 32) {
      wipe(*dk);
      return Unexpected(BackupError::Kdf);
    }
    data_key = Secret<32>::from(*dk);
    wipe(*dk);
  }
  if (blob.size() <= kHeaderLen + 3) return Unexpected(BackupError::Truncated);

  const ByteView header = blob.first(kHeaderLen);
  const ByteView prefix = blob.subspan(70, 7);
  SecretBytes out(blob.size() - kHeaderLen);  // room for every plaintext, trimmed at the end
  std::size_t written = 0;
  std::size_t pos = kHeaderLen;
  for (std::uint64_t index = 0;; ++index) {
    if (index > 0xFFFFFFFFu) return Unexpected(BackupError::BadBackup);
    if (blob.size() - pos < 4) return Unexpected(BackupError::Truncated);
    const std::size_t len = be32(blob.subspan(pos));
    pos += 4;
    if (len > blob.size() - pos) return Unexpected(BackupError::Truncated);
    // Bounds each decryption; no writer makes a longer segment.
    if (len > kSegmentLen + kTagLen) return Unexpected(BackupError::Truncated);
    const bool last = pos + len == blob.size();
    const auto nonce = segment_nonce(prefix, static_cast<std::uint32_t>(index), last);
    std::optional<Bytes> pt = crypto::chacha_open(*data_key, nonce, header, blob.subspan(pos, len));
    if (!pt) return Unexpected(BackupError::Truncated);
    std::copy(pt->begin(), pt->end(), out.data() + written);
    written += pt->size();
    wipe(*pt);
    pos += len;
    if (last) break;
  }
  out.resize(written);
  return out;
}

// ---- restore ----

std::expected<StageCounts, BackupError> stage(Store& s, ByteView blob, const BackupSecret& secret) {
  auto content = open(blob, secret);
  if (!content) return Unexpected(content.error());
  auto records = parse_snapshot(content->view());
  if (!records) return Unexpected(records.error());
  StageCounts counts;
  counts.records = records->size();
  std::set<std::string_view> conversations;
  for (const SnapshotRecord& r : *records) {
    if (!r.key.starts_with("log/")) continue;
    ++counts.messages;
    if (r.key.size() >= 36) conversations.insert(r.key.substr(4, 32));
  }
  counts.conversations = conversations.size();
  if (StoreStatus st = s.put(kPendingKey, content->view());
      !st && st.error() != StoreError::NotDurable) {
    return Unexpected(BackupError::Io);
  }
  return counts;
}

std::expected<bool, BackupError> apply_pending(Store& s) {
  std::optional<Bytes> content = s.get(kPendingKey);
  if (!content) return false;
  const SecretBytes staged{ByteView(*content)};
  wipe(*content);
  auto records = parse_snapshot(staged.view());
  if (!records) {
    (void)s.del(kPendingKey);
    return false;
  }
  // A key that cannot be removed still reads as absent; its marker reaches the
  // disk with the sync below.
  for (const std::string& key : s.keys("")) {
    if (key != kPendingKey) (void)s.del(key);
  }
  for (const SnapshotRecord& r : *records) {
    if (is_excluded(r.key)) continue;
    StoreStatus st = s.put(r.key, r.value);
    if (!st && st.error() != StoreError::NotDurable) return Unexpected(BackupError::Io);
  }
  (void)s.del(kPendingKey);
  (void)s.sync();
  return true;
}

// ---- passcodes ----

std::string_view trim_white_space(std::string_view text) {
  static constexpr std::string_view kSpaces[] = {"\t",           "\n",           "\v",
                                                 "\f",           "\r",           " ",
                                                 "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80",
                                                 "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82",
                                                 "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
                                                 "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88",
                                                 "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
                                                 "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
                                                 "\xE3\x80\x80"};
  auto strip = [&](bool front) {
    for (std::string_view sp : kSpaces) {
      if (front ? text.starts_with(sp) : text.ends_with(sp)) {
        front ? text.remove_prefix(sp.size()) : text.remove_suffix(sp.size());
        return true;
      }
    }
    return false;
  };
  while (strip(true)) {
  }
  while (strip(false)) {
  }
  return text;
}

bool argon2id(const Argon2Params& p, ByteView password, ByteView salt, ByteView secret,
              ByteView associated, std::span<std::uint8_t> out) {
  argon2_context ctx{};
  ctx.out = out.data();
  ctx.outlen = static_cast<std::uint32_t>(out.size());
  // The library does not write through these unless told to clear them.
  ctx.pwd = const_cast<std::uint8_t*>(password.data());
  ctx.pwdlen = static_cast<std::uint32_t>(password.size());
  ctx.salt = const_cast<std::uint8_t*>(salt.data());
  ctx.saltlen = static_cast<std::uint32_t>(salt.size());
  ctx.secret = const_cast<std::uint8_t*>(secret.data());
  ctx.secretlen = static_cast<std::uint32_t>(secret.size());
  ctx.ad = const_cast<std::uint8_t*>(associated.data());
  ctx.adlen = static_cast<std::uint32_t>(associated.size());
  ctx.t_cost = p.passes;
  ctx.m_cost = p.memory_kib;
  ctx.lanes = p.lanes;
  ctx.threads = p.lanes;
  ctx.version = ARGON2_VERSION_13;
  ctx.flags = ARGON2_DEFAULT_FLAGS;
  return argon2_ctx(&ctx, Argon2_id) == ARGON2_OK;
}

std::expected<Secret<32>, BackupError> passcode_hash(std::string_view passcode, ByteView salt) {
  // Argon2 takes no salt under 8 bytes; a short one (the empty one too) is lengthened
  // with a fixed text, so the caller's short salt still separates its hashes.
  static constexpr std::string_view kSaltPad = "vintry-lockword";
  Bytes padded(salt.begin(), salt.end());
  if (padded.size() < 8) padded.insert(padded.end(), kSaltPad.begin(), kSaltPad.end());
  Secret<32> out;
  if (!argon2id({2, 19456, 1}, as_bytes(trim_white_space(passcode)), padded, {}, {},
                out.span())) {
    return Unexpected(BackupError::Kdf);
  }
  return out;
}

}  // namespace backup
}  // namespace wxr
