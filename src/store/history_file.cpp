#include "store/history_file.hpp"

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iterator>

#include "store/checkouts.hpp"
#include "store/sqlite.hpp"
#include "util/fd.hpp"

namespace kivo::store {

namespace {

// One step of the schema, from the version before it to `version`. A file
// records the last step it had (SQLite's user_version) and gets each later
// one, in order and each in a transaction of its own, when the store opens
// it; so a file of any older kivo opens, and a step once shipped never
// changes.
struct Migration {
  int version;
  const char* sql;
  // What SQL alone cannot do to the rows already there (or null); runs
  // after `sql`, in the same transaction.
  util::Error (*rows)(Connection& db);
};

constexpr Migration kMigrations[] = {
    // Usage samples (one row per sample, every series packed in its blob, so
    // a year of a hundred products stays a few megabytes), hourly roll-ups,
    // checkouts, the activity trail.
    {1, R"sql(
CREATE TABLE meta(key TEXT PRIMARY KEY, value INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE series(id INTEGER PRIMARY KEY, product TEXT NOT NULL, version TEXT NOT NULL,
                    UNIQUE(product, version));
CREATE TABLE samples(t INTEGER PRIMARY KEY, seconds INTEGER NOT NULL, data BLOB NOT NULL);
CREATE TABLE hours(t INTEGER PRIMARY KEY, data BLOB NOT NULL);
CREATE TABLE checkouts(id INTEGER PRIMARY KEY, series INTEGER NOT NULL, host TEXT NOT NULL,
                       count INTEGER NOT NULL, checkout_time INTEGER NOT NULL,
                       first_seen INTEGER NOT NULL, last_seen INTEGER);
CREATE INDEX checkouts_last_seen ON checkouts(last_seen);
CREATE TABLE activity(id INTEGER PRIMARY KEY, t INTEGER NOT NULL, address TEXT NOT NULL,
                      action TEXT NOT NULL, target TEXT NOT NULL, outcome TEXT NOT NULL,
                      count INTEGER NOT NULL);
CREATE INDEX activity_t ON activity(t);
)sql",
     nullptr},
    // Seat-time of ended checkouts per series and host, by UTC day and by
    // block of days, so a long range reads a few rows per series instead of
    // every checkout in it. Hosts get numbers; a row packs the seconds of
    // every host of its series. The checkouts already there are totalled.
    {2, R"sql(
CREATE TABLE hosts(id INTEGER PRIMARY KEY, name TEXT NOT NULL UNIQUE);
CREATE TABLE host_days(day INTEGER NOT NULL, series INTEGER NOT NULL, data BLOB NOT NULL,
                       PRIMARY KEY(day, series));
CREATE TABLE host_blocks(block INTEGER NOT NULL, series INTEGER NOT NULL, data BLOB NOT NULL,
                         PRIMARY KEY(block, series));
)sql",
     &totalEndedCheckouts},
    // Who acted (the account) and why an action was refused or failed.
    {3, R"sql(
ALTER TABLE activity ADD COLUMN user TEXT NOT NULL DEFAULT '';
ALTER TABLE activity ADD COLUMN reason TEXT NOT NULL DEFAULT '';
)sql",
     nullptr},
};
constexpr bool stepsInOrder() {
  int version = 0;
  for (const Migration& m : kMigrations)
    if (m.version != ++version) return false;
  return true;
}
static_assert(stepsInOrder(), "each step of the schema is the version after the one before");

constexpr int kSchemaVersion = std::end(kMigrations)[-1].version;

util::Result<std::int64_t> schemaVersionOf(Connection& db) {
  auto q = db.query("PRAGMA user_version");
  if (!q) return q.error();
  auto row = (*q)->step();
  if (!row) return row.error();
  return *row ? (*q)->integer(0) : 0;
}

util::Error migrate(Connection& db) {
  auto version = schemaVersionOf(db);
  if (!version) return version.error();
  if (*version > kSchemaVersion)
    return util::Error("written by a newer kivo (schema " + std::to_string(*version) + ")");
  for (const Migration& m : kMigrations) {
    if (m.version <= *version) continue;
    auto tx = Transaction::begin(db);
    if (!tx) return tx.error();
    if (util::Error e = db.exec(m.sql)) return e;
    if (m.rows) {
      if (util::Error e = m.rows(db)) return e;
    }
    if (util::Error e = db.exec("PRAGMA user_version=" + std::to_string(m.version))) return e;
    if (util::Error e = tx->commit()) return e;
  }
  return {};
}

}  // namespace

void createPrivately(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  const util::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

util::Error prepareFile(Connection& db) {
  // WAL: readers (the console's queries) never wait for the sampler's write.
  // NORMAL sync loses at most the last samples on power loss, never the file.
  for (const char* pragma : {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=NORMAL",
                             "PRAGMA cache_size=-1024", "PRAGMA foreign_keys=OFF"}) {
    if (util::Error e = db.exec(pragma)) return e;
  }
  {
    auto check = db.query("PRAGMA quick_check(1)");
    if (!check) return check.error();
    auto row = (*check)->step();
    if (!row) return row.error();
    if (!*row || (*check)->text(0) != "ok")
      return damage("integrity check failed: " + (*row ? (*check)->text(0) : std::string()));
  }
  return migrate(db);
}

util::Error setAside(const std::string& path, const util::Error& why) {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::string aside = path + ".corrupt-" + std::to_string(now.time_since_epoch().count());
  std::error_code ec;
  std::filesystem::rename(path, aside, ec);
  if (ec) return util::Error(ec.message());
  for (const char* suffix : {"-wal", "-shm"}) {
    std::error_code ignored;
    if (std::filesystem::exists(path + suffix, ignored))
      std::filesystem::rename(path + suffix, aside + suffix, ignored);
  }
  std::fprintf(stderr, "history database %s is damaged (%s); set aside as %s, starting afresh\n",
               path.c_str(), why.message().c_str(), aside.c_str());
  std::fflush(stderr);
  return {};
}

util::Result<std::int64_t> readMeta(Connection& db, std::string_view key) {
  auto q = db.query("SELECT value FROM meta WHERE key = ?1");
  if (!q) return q.error();
  (*q)->bind(1, key);
  auto row = (*q)->step();
  if (!row) return row.error();
  return *row ? (*q)->integer(0) : 0;
}

util::Error writeMeta(Connection& db, std::string_view key, std::int64_t value) {
  auto q = db.query("INSERT OR REPLACE INTO meta(key, value) VALUES(?1, ?2)");
  if (!q) return q.error();
  return (*q)->bind(1, key).bind(2, value).run();
}

}  // namespace kivo::store
