// What an open history file is known to hold, one part per concern, each
// loaded when the file is opened. A failed write of a sample drops the whole
// state, so the next use loads it again from the file rather than trust
// memory that may be ahead of it.
#pragma once

#include <cstdint>

#include "store/checkouts.hpp"
#include "store/samples.hpp"
#include "store/series.hpp"
#include "store/sqlite.hpp"
#include "store/store.hpp"
#include "store/trail.hpp"

namespace kivo::store {

struct Store::State {
  State(Connection c, std::int64_t trailRowsPerDay)
      : db(std::move(c)), trail(db, trailRowsPerDay) {}
  util::Error load() {
    if (util::Error e = series.load()) return e;
    if (util::Error e = checkouts.load()) return e;
    return samples.load();
  }

  Connection db;
  Series series{db};
  Samples samples{db, series};
  Checkouts checkouts{db, series};
  Trail trail;
};

}  // namespace kivo::store
