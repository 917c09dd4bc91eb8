// The history file itself: its settings, its integrity check, its schema and
// the steps that bring a file of an older kivo up to it, and the small
// values the store keeps beside its tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace kivo::store {

class Connection;

// Rows deleted by one pruning pass of a table: a long outage's backlog goes
// in slices, so no single write holds the file for long.
inline constexpr std::int64_t kPruneBatch = 5000;

// Creates the file, when missing, readable by the service alone: the trail
// names client addresses, and SQLite gives its journal files the database
// file's mode.
void createPrivately(const std::string& path);

// Sets the connection up, checks the file and brings its schema up to date.
// A damaged file fails with an error that isDamage() recognises; one of a
// newer kivo is left as it is.
util::Error prepareFile(Connection& db);

// Moves a damaged file (and its journal files, or they would be replayed
// into the fresh one) aside, under a name that says when, for whoever wants
// to look at it, and says so on standard error.
util::Error setAside(const std::string& path, const util::Error& why);

// A value of the meta table; 0 for one never set.
util::Result<std::int64_t> readMeta(Connection& db, std::string_view key);
util::Error writeMeta(Connection& db, std::string_view key, std::int64_t value);

}  // namespace kivo::store
