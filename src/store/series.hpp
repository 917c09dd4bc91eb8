// The series of the history: a product and version, known by a number that
// the samples' blobs and the checkouts' rows name it by.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.hpp"

namespace kivo::store {

class Connection;

// A name from a status report as the file keeps it. The report's reader cuts
// long names; a record from elsewhere is held to the same bound, so the file
// never keeps more.
std::string boundedName(std::string_view name);

class Series {
 public:
  using Name = std::pair<std::string, std::string>;  // product, version

  explicit Series(Connection& db) : db_(db) {}
  util::Error load();

  // The number of a series (its names bounded), given one at its first sight.
  util::Result<std::int64_t> id(const std::string& product, const std::string& version);
  // One past the highest number: the size of a table indexed by series.
  std::int64_t end() const;
  const std::map<Name, std::int64_t>& ids() const { return ids_; }

 private:
  Connection& db_;
  std::map<Name, std::int64_t> ids_;
};

}  // namespace kivo::store
