#include "api/features_polls.h"

#include <algorithm>
#include <limits>

#include "api/engine.h"
#include "base/wire.h"

namespace wxr::api::features {

namespace {

bool mentions_text(ByteView body, std::string_view text) {
  const std::string_view b(reinterpret_cast<const char*>(body.data()), body.size());
  return b.find(text) != std::string_view::npos;
}

bool poll_member_is(const Json& body, std::string_view text) {
  const auto it = body.find("poll");
  return it != body.end() && it->is_string() && it->get_ref<const std::string&>() == text;
}

std::vector<std::uint8_t> choices_of(const Json& body) {
  std::vector<std::uint8_t> out;
  const auto c = body.find("c");
  if (c == body.end() || !c->is_array()) return out;
  for (const Json& v : *c) {
    if (v.is_number_integer() && v.get<std::int64_t>() >= 0 && v.get<std::int64_t>() <= 255) {
      out.push_back(static_cast<std::uint8_t>(v.get<std::int64_t>()));
    }
  }
  return out;
}

PollIdx::Def def_of(const Json& body, const Entry& e) {
  PollIdx::Def d;
  if (const auto q = body.find("q"); q != body.end() && q->is_string()) d.poll.question = *q;
  if (const auto o = body.find("o"); o != body.end() && o->is_array()) {
    for (const Json& opt : *o) {
      if (opt.is_string()) d.poll.options.push_back(opt);
    }
  }
  const auto m = body.find("m");
  d.poll.multiple = m != body.end() && m->is_boolean() && m->get<bool>();
  d.id = e.message_id;
  d.author = e.sender;
  return d;
}

}  // namespace

void PollIdx::scan(std::span<const Entry> entries, const MessageId& poll,
                   std::string_view poll_text) {
  const std::uint64_t s = ++counter;
  for (const Entry& e : entries) {
    if (!seen.insert(e.message_id).second) continue;
    const bool is_poll = e.message_id == poll;
    if (!is_poll && !mentions_text(e.body, poll_text)) continue;
    const Json body = json_from_stored(e.body);
    const std::string* t = str_member(body, "t");
    if (t == nullptr) continue;
    const std::string& kind = *t;
    if (kind == "poll" && is_poll) {
      def = def_of(body, e);
    } else if (kind == "vote" && poll_member_is(body, poll_text)) {
      votes.emplace_back(s, rich::Vote{choices_of(body), e.sender, e.counter, e.message_id});
    } else if (kind == "pollclose" && poll_member_is(body, poll_text)) {
      closes.push_back({e.sender, s, e.counter});
    }
  }
}

std::optional<rich::Tally> PollIdx::result(const std::set<Identity32>& eligible) const {
  if (!def || !def->poll.valid()) return std::nullopt;
  std::optional<Close> close;
  for (const Close& c : closes) {
    if (c.author != def->author) continue;
    if (!close || std::pair(c.seq, c.lamport) < std::pair(close->seq, close->lamport)) close = c;
  }
  std::vector<rich::Vote> counted;
  for (const auto& [seq, vote] : votes) {
    if (!close || seq < close->seq || (seq == close->seq && vote.time <= close->lamport)) {
      counted.push_back(vote);
    }
  }
  // The selection above is the whole rule: no vote is dropped by time again.
  return rich::tally(def->poll, counted, eligible, close.has_value(),
                     std::numeric_limits<std::uint64_t>::max());
}

std::optional<rich::Tally> PollTable::tally(const ConvId& conv, const MessageId& poll,
                                            std::string_view poll_text,
                                            const std::set<Identity32>& eligible,
                                            std::span<const Entry> entries) {
  std::lock_guard lock(m_);
  const Key key{conv, poll};
  if (const auto f = finals_.find(key); f != finals_.end()) return f->second;
  if (indexes_.size() >= kPollIndexes) indexes_.clear();
  PollIdx& idx = indexes_[key];
  idx.scan(entries, poll, poll_text);
  auto t = idx.result(eligible);
  if (t && t->closed) keep_final(key, *t);
  return t;
}

void PollTable::keep_final(const Key& key, const rich::Tally& t) {
  if (final_order_.size() >= kFinalTallies) {
    finals_.erase(final_order_.front());
    final_order_.pop_front();
  }
  finals_.emplace(key, t);
  final_order_.push_back(key);
}

}  // namespace wxr::api::features
