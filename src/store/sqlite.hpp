// A thin owner of an SQLite connection and its statements: every handle has
// one owner that releases it, every value goes in as a bound parameter, and
// every failure comes back as a value carrying SQLite's own message.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kivo::store {

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement() = default;

  // Parameters are numbered from 1. Text and blobs are copied by SQLite.
  Statement& bind(int index, std::int64_t value);
  Statement& bind(int index, std::string_view text);
  Statement& bindBlob(int index, std::string_view bytes);
  Statement& bindNull(int index);

  // Advances to the next row: true with a row, false when done.
  util::Result<bool> step();
  // Steps through every row, calling `each` while the statement stands on
  // it; the first failed step ends it with that failure.
  template <class Each>
  util::Error eachRow(Each&& each) {
    for (;;) {
      auto row = step();
      if (!row) return row.error();
      if (!*row) return {};
      each();
    }
  }
  // Runs a statement that returns no rows to its end.
  util::Error run();
  // Makes the statement ready for new parameters (and clears the old ones).
  void reset();

  std::int64_t integer(int column) const;
  bool isNull(int column) const;
  std::string text(int column) const;
  // Valid until the next step or reset.
  std::string_view blob(int column) const;

 private:
  friend class Connection;
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  Statement(sqlite3* db, sqlite3_stmt* s) : db_(db), stmt_(s) {}
  sqlite3* db_;
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  util::Error bindError_;
};

// A statement borrowed from its connection's cache. Letting go of it resets
// it and clears its parameters, so between uses it holds no read lock on the
// file and no value of the last caller.
class Query {
 public:
  Query(Query&& other) noexcept;
  Query& operator=(Query&&) = delete;
  ~Query();
  Statement& operator*() const { return *stmt_; }
  Statement* operator->() const { return stmt_; }

 private:
  friend class Connection;
  Query(Statement& cached, bool& busy);
  explicit Query(std::unique_ptr<Statement> own);
  Statement* stmt_;
  bool* busy_ = nullptr;            // the cache's mark, for a cached statement
  std::unique_ptr<Statement> own_;  // one of its own, when the cached one was busy
};

class Connection {
 public:
  // Opens (creating when missing) the database file at `path`.
  static util::Result<Connection> open(const std::string& path);

  Connection(Connection&&) noexcept = default;
  Connection& operator=(Connection&&) noexcept = default;
  ~Connection() = default;

  // Runs statements that take no parameters (schema, pragmas).
  util::Error exec(std::string_view sql);
  // A statement of the caller's own (tests, tools); the store's queries go
  // through query().
  util::Result<Statement> prepare(std::string_view sql);
  // The statement of `sql`, prepared at its first use on this connection and
  // kept for the next: the store runs the same few dozen texts thousands of
  // times, and preparing one can cost more than running it. A text that is
  // still borrowed (a query run while one of the same text stands on a row)
  // gets a statement of its own for that use.
  util::Result<Query> query(std::string_view sql);
  std::int64_t lastInsertId() const;
  // How many rows the last INSERT, UPDATE or DELETE changed.
  std::int64_t changes() const;
  sqlite3* handle() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  struct Cached {
    Statement statement;
    bool busy = false;
  };
  explicit Connection(sqlite3* db) : db_(db) {}
  // Declared first, so the cached statements are finalized before it closes.
  std::unique_ptr<sqlite3, Close> db_;
  std::map<std::string, Cached, std::less<>> cache_;
};

// True when an error came from a file that is not a database or is damaged.
bool isDamage(const util::Error& e);
// An error that isDamage() recognises (a failed integrity check).
util::Error damage(std::string message);

// Rolls back unless commit() succeeded, so an early return leaves the file
// as it was.
class Transaction {
 public:
  static util::Result<Transaction> begin(Connection& db);
  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  util::Error commit();

 private:
  explicit Transaction(Connection& db) : db_(&db) {}
  Connection* db_;
};

}  // namespace kivo::store
