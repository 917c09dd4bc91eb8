/*
 * Gives each pair of product and version a lasting number, kept in the series table and mirrored
 * in ids_. load() fills the map; id() answers from it and goes to the table only for a pair it
 * lacks.
 */
#include "store/series.hpp"

#include <algorithm>

#include "rlm/status.hpp"
#include "store/sqlite.hpp"
#include "util/utf8.hpp"

namespace kivo::store {

std::string boundedName(std::string_view name) {
  return std::string(util::utf8Prefix(name, rlm::kMaxNameBytes));
}

util::Error Series::load() {
  auto q = db_.query("SELECT id, product, version FROM series");
  if (!q) return q.error();
  Statement& s = **q;
  return s.eachRow([&] { ids_.emplace(std::make_pair(s.text(1), s.text(2)), s.integer(0)); });
}

util::Result<std::int64_t> Series::id(const std::string& product, const std::string& version) {
  // Cut before the lookup, so the map and the table hold the same key; names alike up to the cut
  // share a series.
  auto key = std::make_pair(boundedName(product), boundedName(version));
  if (auto it = ids_.find(key); it != ids_.end()) return it->second;
  {
    // A row already there is left alone, and the SELECT below finds its number either way.
    auto ins = db_.query("INSERT OR IGNORE INTO series(product, version) VALUES(?1, ?2)");
    if (!ins) return ins.error();
    if (util::Error e = (*ins)->bind(1, key.first).bind(2, key.second).run()) return e;
  }
  auto q = db_.query("SELECT id FROM series WHERE product = ?1 AND version = ?2");
  if (!q) return q.error();
  (*q)->bind(1, key.first).bind(2, key.second);
  auto row = (*q)->step();
  if (!row) return row.error();
  if (!*row) return util::Error("series vanished");
  const std::int64_t id = (*q)->integer(0);
  ids_.emplace(std::move(key), id);
  return id;
}

std::int64_t Series::end() const {
  std::int64_t end = 0;
  // The map is ordered by name, so the highest number can be anywhere: numbers 1 and 4 give 5, an
  // empty map 0.
  for (const auto& [name, id] : ids_) end = std::max(end, id + 1);
  return end;
}

}  // namespace kivo::store
