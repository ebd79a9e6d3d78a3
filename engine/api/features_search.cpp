#include "api/features_search.h"

#include <map>
#include <string>

#include "api/engine.h"
#include "base/wire.h"

namespace wxr::api::features {

namespace {

using Authors = std::map<MessageId, Identity32>;

// The "target" of an edit or deletion when it names a message of the same author
// met earlier in this build.
std::optional<MessageId> own_target(const Json& body, const Identity32& author,
                                    const Authors& authors) {
  const std::string* text = str_member(body, "target");
  if (text == nullptr) return std::nullopt;
  auto id = unhex<16>(*text);
  if (!id) return std::nullopt;
  const auto it = authors.find(*id);
  if (it == authors.end() || it->second != author) return std::nullopt;
  return *id;
}

std::string poll_text(const Json& body) {
  const std::string* q = str_member(body, "q");
  std::string text = q != nullptr ? *q : std::string();
  text += ' ';
  const auto o = body.find("o");
  if (o == body.end() || !o->is_array()) return text;
  bool first = true;
  for (const Json& opt : *o) {
    if (!opt.is_string()) continue;
    if (!first) text += ' ';
    text += opt.get_ref<const std::string&>();
    first = false;
  }
  return text;
}

// The text a message of kind t is indexed under (not for "edit" and "del").
std::optional<std::string> indexed_text(const std::string& t, const Json& body) {
  const char* key = nullptr;
  if (t == "text") key = "text";
  if (t == "file" && !is_view_once(body)) key = "name";
  if (t == "card") key = "name";
  if (t == "poll") return poll_text(body);
  if (t == "loc") {
    const auto live = body.find("live");
    if (live == body.end() || live->is_null()) key = "label";
  }
  const std::string* text = key != nullptr ? str_member(body, key) : nullptr;
  if (text == nullptr) return std::nullopt;
  return *text;
}

void index_entry(search::Index& index, Authors& authors, const ConvId& conv, const Entry& e) {
  const Json body = json_from_stored(e.body);
  const std::string* t = str_member(body, "t");
  if (t != nullptr) {
    const auto target = own_target(body, e.sender, authors);
    if (*t == "edit") {
      const std::string* text = str_member(body, "text");
      if (target && text != nullptr) index.put({conv, *target, e.time_ms}, *text);
    } else if (*t == "del") {
      if (target) index.remove(*target);
    } else if (const auto text = indexed_text(*t, body)) {
      index.put({conv, e.message_id, e.time_ms}, *text);
    }
  }
  authors[e.message_id] = e.sender;
}

}  // namespace

search::Index build_index(const Client& c) { return build_index(c.tables().logs, &c.store()); }

search::Index build_index(const std::map<ConvId, ConversationLog>& logs, const Store* store) {
  search::Index index;
  Authors authors;
  for (const auto& [conv, log] : logs) {
    log.each_entry(store, [&](const Entry& entry) { index_entry(index, authors, conv, entry); });
  }
  return index;
}

void drop_search_index(Engine& e) {
  SearchCache& cache = e.content().search;
  std::lock_guard lock(cache.m);
  cache.index.reset();
}

}  // namespace wxr::api::features
