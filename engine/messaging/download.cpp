#include "messaging/download.h"

#include <algorithm>
#include <tuple>

#include "keys/crypto.h"
#include "base/stop.h"

namespace wxr::files {
namespace {

using Words = std::vector<std::uint64_t>;

bool bit(const Words& w, std::uint64_t i) {
  return i / 64 < w.size() && ((w[i / 64] >> (i % 64)) & 1) != 0;
}

// The first n bits of a byte-form bitfield; bytes it lacks read as zero.
Words words_from(ByteView bytes, std::uint64_t n) {
  Words w((n + 63) / 64, 0);
  const std::uint64_t used = std::min<std::uint64_t>(bytes.size(), (n + 7) / 8);
  for (std::uint64_t b = 0; b < used; ++b) {
    for (unsigned k = 0; k < 8; ++k) {
      const std::uint64_t i = b * 8 + k;
      if (i < n && ((bytes[b] >> k) & 1) != 0) w[i / 64] |= std::uint64_t{1} << (i % 64);
    }
  }
  return w;
}

void lower(std::uint32_t& count) {
  if (count > 0) --count;
}

}  // namespace

Download::Download(Manifest manifest, std::unique_ptr<ChunkSink> sink)
    : manifest_(std::move(manifest)),
      chunks_(manifest_.chunks()),
      have_((chunks_ + 63) / 64, 0),
      sink_(std::move(sink)) {
  // Decoded manifests never exceed it; a larger one is built by a caller in error.
  if (manifest_.size > kMaxFileSize) stop("download manifest over 64 GiB");
}

Download Download::resume(Manifest manifest, std::unique_ptr<ChunkSink> sink, ByteView have) {
  Download d(std::move(manifest), std::move(sink));
  const Words held = words_from(have, d.chunks_);
  for (std::uint64_t i = 0; i < d.chunks_; ++i) {
    if (bit(held, i)) d.mark_held(i);
  }
  return d;
}

SourceStat* Download::find(std::uint32_t id) {
  auto it = std::find_if(sources_.begin(), sources_.end(),
                         [id](const SourceStat& s) { return s.id == id; });
  return it == sources_.end() ? nullptr : &*it;
}

void Download::add_source(std::uint32_t id) {
  if (find(id) != nullptr) return;
  SourceStat s;
  s.id = id;
  s.last_active = now_;
  s.window = kFirstWindow;
  sources_.push_back(std::move(s));
}

void Download::remove_source(std::uint32_t id) {
  std::erase_if(sources_, [id](const SourceStat& s) { return s.id == id; });
  std::erase_if(inflight_, [id](const auto& e) { return e.second.first == id; });
  std::erase_if(dups_, [id](const auto& e) { return e.second == id; });
}

void Download::set_avail(std::uint32_t id, std::optional<ByteView> bitfield) {
  add_source(id);
  SourceStat* s = find(id);
  if (bitfield) {
    s->avail = words_from(*bitfield, chunks_);
  } else {
    s->avail.reset();
  }
}

bool Download::set_leaves(std::vector<Hash> leaves) {
  if (leaves_) return true;
  if (!leaves_match(manifest_, leaves)) return false;
  leaves_ = std::move(leaves);
  return true;
}

Bytes Download::bitfield() const {
  Bytes out((chunks_ + 7) / 8, 0);
  for (std::uint64_t i = 0; i < chunks_; ++i) {
    if (bit(have_, i)) out[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
  }
  return out;
}

std::uint64_t Download::bytes_have() const {
  std::uint64_t bytes = have_count_ * kChunkSize;
  if (has(chunks_ - 1)) bytes -= kChunkSize - chunk_len(manifest_.size, chunks_ - 1);
  return bytes;
}

bool Download::has(std::uint64_t index) const { return bit(have_, index); }

bool Download::source_has(const SourceStat& s, std::uint64_t index) const {
  return !s.avail || bit(*s.avail, index);
}

bool Download::wanted(std::uint64_t index) const {
  return !has(index) && !inflight_.contains(index);
}

void Download::mark_held(std::uint64_t index) {
  if (has(index)) return;
  have_[index / 64] |= std::uint64_t{1} << (index % 64);
  ++have_count_;
}

std::vector<std::uint64_t> Download::order() const {
  std::vector<std::uint64_t> missing;
  for (std::uint64_t i = 0; i < chunks_; ++i) {
    if (wanted(i)) missing.push_back(i);
  }
  const bool any_avail = std::any_of(sources_.begin(), sources_.end(),
                                     [](const SourceStat& s) { return s.avail.has_value(); });
  if (!any_avail) return missing;

  std::vector<std::uint64_t> out;
  std::vector<std::pair<std::size_t, std::uint64_t>> rare;  // (sources having it, index)
  for (std::uint64_t i : missing) {
    if (i < kInOrderChunks) {
      out.push_back(i);
      continue;
    }
    const auto holders = static_cast<std::size_t>(std::count_if(
        sources_.begin(), sources_.end(), [&](const SourceStat& s) { return source_has(s, i); }));
    if (holders > 0) rare.emplace_back(holders, i);
  }
  std::sort(rare.begin(), rare.end());
  for (const auto& [holders, i] : rare) out.push_back(i);
  return out;
}

std::vector<Download::Request> Download::next_requests(std::uint64_t now) {
  now_ = now;
  const std::vector<std::uint64_t> ord = order();
  std::vector<std::size_t> cursor(sources_.size(), 0);
  std::vector<Request> out;
  for (bool assigned = true; assigned;) {
    assigned = false;
    for (std::size_t k = 0; k < sources_.size(); ++k) {
      SourceStat& s = sources_[k];
      if (s.inflight >= std::min(s.window, max_window_)) continue;
      std::size_t& c = cursor[k];
      while (c < ord.size() && !(wanted(ord[c]) && source_has(s, ord[c]))) ++c;
      if (c == ord.size()) continue;
      const std::uint64_t i = ord[c++];
      inflight_[i] = {s.id, now};
      ++s.inflight;
      out.push_back({s.id, i});
      assigned = true;
    }
  }
  const bool none_wanted = std::none_of(ord.begin(), ord.end(), [&](auto i) { return wanted(i); });
  if (sources_.size() >= 2 && none_wanted) endgame(out);
  return out;
}

void Download::endgame(std::vector<Request>& out) {
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint32_t>> oldest;  // sent, index, src
  for (const auto& [i, req] : inflight_) {
    if (!dups_.contains(i)) oldest.emplace_back(req.second, i, req.first);
  }
  std::sort(oldest.begin(), oldest.end());
  const std::uint32_t cap = std::min(max_window_, kEndgameWindow);
  for (const auto& [sent, i, owner] : oldest) {
    for (SourceStat& s : sources_) {
      if (s.id == owner || s.inflight >= cap || !source_has(s, i)) continue;
      ++s.inflight;
      dups_[i] = s.id;
      out.push_back({s.id, i});
      break;
    }
  }
}

void Download::on_timeout(std::uint64_t now) {
  now_ = now;
  for (auto it = inflight_.begin(); it != inflight_.end();) {
    SourceStat* s = find(it->second.first);
    const std::uint64_t from = std::max(it->second.second, s != nullptr ? s->last_active : 0);
    if (now < from + kTimeout) {
      ++it;
      continue;
    }
    if (s != nullptr) {
      lower(s->inflight);
      ++s->failures;
    }
    it = inflight_.erase(it);
  }
}

std::optional<std::uint32_t> Download::credited(std::uint32_t source, std::uint64_t index) const {
  auto in = inflight_.find(index);
  auto dup = dups_.find(index);
  if ((in != inflight_.end() && in->second.first == source) ||
      (dup != dups_.end() && dup->second == source)) {
    return source;
  }
  if (in != inflight_.end()) return in->second.first;
  const bool listed = std::any_of(sources_.begin(), sources_.end(),
                                  [&](const SourceStat& s) { return s.id == source; });
  if (listed && !has(index)) return source;
  return std::nullopt;
}

ChunkOutcome Download::check_and_write(std::uint64_t index, ByteView bytes,
                                       std::span<const Hash> proof) {
  const std::uint64_t expected =
      index + 1 == chunks_ ? chunk_len(manifest_.size, index) : kChunkSize;
  if (bytes.size() != expected) return ChunkOutcome::WrongLength;
  if (index >= chunks_) return ChunkOutcome::Mismatch;
  const Hash h = leaf_hash(index, bytes);
  const bool good = leaves_ ? crypto::ct_eq(h, (*leaves_)[index])
                            : verify_proof(manifest_.root, chunks_, index, h, proof);
  if (!good) return ChunkOutcome::Mismatch;
  if (has(index)) return ChunkOutcome::Accepted;
  Bytes plain(bytes.begin(), bytes.end());
  if (manifest_.key) chunk_xor(*manifest_.key, index, plain);
  if (!sink_->write_chunk(index, plain)) return ChunkOutcome::WriteFailed;
  return ChunkOutcome::Accepted;
}

void Download::clean_up(std::uint64_t index, std::uint32_t credited, bool accepted) {
  if (auto in = inflight_.find(index);
      in != inflight_.end() && (accepted || in->second.first == credited)) {
    if (SourceStat* s = find(in->second.first)) lower(s->inflight);
    inflight_.erase(in);
  }
  if (auto dup = dups_.find(index); dup != dups_.end() && (accepted || dup->second == credited)) {
    if (SourceStat* s = find(dup->second)) lower(s->inflight);
    dups_.erase(dup);
  }
}

ChunkOutcome Download::on_chunk(std::uint64_t now, std::uint32_t source, std::uint64_t index,
                                ByteView bytes, std::span<const Hash> proof) {
  now_ = now;
  const std::optional<std::uint32_t> credit = credited(source, index);
  if (!credit) return ChunkOutcome::Ignored;
  const bool was_held = has(index);
  const ChunkOutcome outcome = check_and_write(index, bytes, proof);
  const bool accepted = outcome == ChunkOutcome::Accepted;

  // A bad chunk is the sender's fault, never the fault of the source that was asked:
  // blame the sender when it is listed and leave the other source's request alone.
  const std::uint32_t charged = accepted ? *credit : source;
  if (accepted || charged == *credit) clean_up(index, charged, accepted);
  if (accepted && !was_held) {
    mark_held(index);
    received_ += bytes.size();
  }
  SourceStat* s = find(charged);
  if (s == nullptr) return outcome;
  if (!accepted) {
    ++s->failures;
    return outcome;
  }
  ++s->delivered;
  s->window = std::min(s->window + 1, max_window_);
  s->last_active = std::max(s->last_active, now_);
  return outcome;
}

}  // namespace wxr::files
