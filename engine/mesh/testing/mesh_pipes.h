#pragma once
// Routers joined by in-memory frame pipes on a virtual millisecond clock, for tests,
// fuzzing and benchmarks. Each link is two pipes, one per direction, each a byte
// stream cut by a Splitter at the far end, as a TCP link would be. A pipe models the
// node's queue of one link: it takes at most `max_frames` frames and `max_bytes`
// bytes; a frame beyond that is refused and counted. It delivers up to `rate` bytes
// per pump step (0: everything), and after each step tells the sending router the
// room left, as the node does after a flush.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <vector>

#include "mesh/router.h"

namespace wxr::mesh::testing {

class MeshPipes {
 public:
  struct Pipe {
    std::size_t to = 0;         // receiving router
    std::uint64_t to_link = 0;  // its id for the link
    std::deque<Bytes> frames;   // encoded frames waiting
    std::uint64_t bytes = 0;    // bytes waiting
    std::size_t offset = 0;     // bytes of frames.front() already delivered
    Splitter splitter;
    bool open = true;
  };

  std::uint64_t max_frames = Router::kLinkFrames;
  std::uint64_t max_bytes = Router::kLinkBytes;
  std::uint64_t rate = 0;
  std::uint64_t refused = 0;  // frames a full pipe did not take
  std::uint64_t now;
  std::vector<std::unique_ptr<Router>> routers;
  std::vector<std::vector<Event>> events;  // per router, in order
  std::vector<std::vector<std::uint64_t>> given_up;

  explicit MeshPipes(std::uint64_t start) : now(start) {}

  std::size_t add(RouterConfig config = {}) {
    routers.push_back(std::make_unique<Router>(config));
    events.emplace_back();
    given_up.emplace_back();
    return routers.size() - 1;
  }
  Router& r(std::size_t i) { return *routers[i]; }

  // Joins two routers; gives the link ids (a's, b's). Both sides' link_up run.
  std::pair<std::uint64_t, std::uint64_t> connect(std::size_t a, std::size_t b) {
    const std::uint64_t la = next_link_++, lb = next_link_++;
    pipes_[{a, la}] = Pipe{.to = b, .to_link = lb, .frames = {}, .splitter = {}};
    pipes_[{b, lb}] = Pipe{.to = a, .to_link = la, .frames = {}, .splitter = {}};
    r(a).link_up(la);
    r(b).link_up(lb);
    return {la, lb};
  }
  // Cuts a link: both routers forget it, and what was in flight is lost.
  void cut(std::size_t a, std::uint64_t la) {
    auto it = pipes_.find({a, la});
    if (it == pipes_.end()) return;
    const std::size_t b = it->second.to;
    const std::uint64_t lb = it->second.to_link;
    pipes_.erase(it);
    pipes_.erase({b, lb});
    r(a).drop_link(la);
    r(b).drop_link(lb);
  }
  const Pipe* pipe(std::size_t from, std::uint64_t link) const {
    auto it = pipes_.find({from, link});
    return it == pipes_.end() ? nullptr : &it->second;
  }

  // Moves queued frames into pipes and delivers, until nothing moves (or `steps`
  // delivery rounds when a rate is set).
  void pump(int steps = 1000) {
    for (int i = 0; i < steps; ++i) {
      collect();
      if (!deliver()) break;
    }
    collect();
  }
  // Advances virtual time by `ms`, ticking every router each whole second (and
  // refreshing every 20th tick, as the node does) with a pump in between.
  void advance(std::uint64_t ms, int steps_per_tick = 1000) {
    const std::uint64_t end = now + ms;
    while (now < end) {
      now = std::min(end, now + 1000);
      const bool refresh = ++ticks_ % 20 == 0;
      for (auto& router : routers) {
        router->tick(now);
        if (refresh) router->refresh();
      }
      pump(steps_per_tick);
    }
  }
  // Frames of one kind that router `from` queued on link `link` since the last
  // call of this function for that pair (kept by collect).
  std::vector<Frame> sent(std::size_t from, std::uint64_t link) {
    return std::exchange(log_[{from, link}], {});
  }
  std::vector<Event> take_events(std::size_t i) { return std::exchange(events[i], {}); }

 private:
  // Flushes each router's outbox into its pipes and then reports the room left, as
  // the node does after every call; the report may release offers that waited.
  void collect() {
    for (std::size_t i = 0; i < routers.size(); ++i) {
      auto& out = routers[i]->outbox();
      do {
        flush(i);
        for (auto& [key, p] : pipes_) {
          if (key.first != i) continue;
          routers[i]->set_room(key.second,
                               max_frames - std::min<std::uint64_t>(max_frames, p.frames.size()),
                               max_bytes - std::min(max_bytes, p.bytes));
        }
      } while (!out.empty());
      auto& ev = routers[i]->events();
      for (; !ev.empty(); ev.pop_front()) events[i].push_back(std::move(ev.front()));
      for (auto id : routers[i]->take_given_up()) given_up[i].push_back(id);
    }
  }
  void flush(std::size_t i) {
    {  // NOLINT
      auto& out = routers[i]->outbox();
      while (!out.empty()) {
        auto [link, frame] = std::move(out.front());
        out.pop_front();
        auto it = pipes_.find({i, link});
        if (it == pipes_.end()) continue;
        Pipe& p = it->second;
        Bytes enc = Frame::encode(frame);
        log_[{i, link}].push_back(std::move(frame));
        if (p.frames.size() >= max_frames || p.bytes + enc.size() > max_bytes) {
          ++refused;
          continue;
        }
        p.bytes += enc.size();
        p.frames.push_back(std::move(enc));
      }
    }
  }
  // One round: each pipe hands over up to `rate` bytes. True when anything moved.
  bool deliver() {
    bool moved = false;
    std::vector<std::pair<std::size_t, std::uint64_t>> keys;
    for (auto& [k, p] : pipes_) keys.push_back(k);
    for (auto& key : keys) {
      auto it = pipes_.find(key);
      if (it == pipes_.end()) continue;
      Pipe& p = it->second;
      std::uint64_t budget = rate == 0 ? ~0ULL : rate;
      Bytes chunk;
      while (!p.frames.empty() && budget > 0) {
        const Bytes& f = p.frames.front();
        const std::size_t n = std::min<std::uint64_t>(budget, f.size() - p.offset);
        chunk.insert(chunk.end(), f.begin() + p.offset, f.begin() + p.offset + n);
        p.offset += n;
        budget -= n;
        if (p.offset == f.size()) {
          p.bytes -= f.size();
          p.frames.pop_front();
          p.offset = 0;
        }
      }
      if (chunk.empty()) continue;
      moved = true;
      auto frames = p.splitter.feed(chunk);
      const std::size_t to = p.to;
      const std::uint64_t to_link = p.to_link;
      if (!frames) continue;
      for (auto& f : *frames) routers[to]->on_frame(to_link, std::move(f), now);
    }
    return moved;
  }

  std::map<std::pair<std::size_t, std::uint64_t>, Pipe> pipes_;
  std::map<std::pair<std::size_t, std::uint64_t>, std::vector<Frame>> log_;
  std::uint64_t next_link_ = 1;
  std::uint64_t ticks_ = 0;
};

}  // namespace wxr::mesh::testing
