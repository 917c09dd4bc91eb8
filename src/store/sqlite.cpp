/*
 * Turns SQLite's C calls into owned handles and returned errors. A Connection opens the file and
 * lends statements through query(), which keeps them in a cache keyed by their SQL text. The Query
 * it returns marks the entry busy, and its destructor resets the statement and frees the mark.
 * Bind failures are held in the Statement until step() reports them, so binds can be chained. A
 * Transaction holds the write lock from begin() until commit() succeeds or its destructor rolls
 * back.
 */
#include "store/sqlite.hpp"

#include <sqlite3.h>

namespace kivo::store {

namespace {

// SQLite's message for the connection's last failure, with its code kept so
// callers can tell a damaged file from a full disk.
util::Error failure(sqlite3* db, std::string_view what, int rc) {
  // SQLite keeps only the latest message per connection, so this must run before another call on
  // `db`. Without a handle the text comes from the code alone.
  std::string text(what);
  text += ": ";
  text += db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return util::Error(std::move(text), util::ErrorKind::Generic, rc);
}

}  // namespace

void Connection::Close::operator()(sqlite3* db) const {
  // Statements are finalized by their owners first; v2 tolerates stragglers.
  sqlite3_close_v2(db);
}

void Statement::Finalize::operator()(sqlite3_stmt* s) const {
  sqlite3_finalize(s);
}

util::Result<Connection> Connection::open(const std::string& path) {
  sqlite3* raw = nullptr;
  // NOMUTEX leaves out SQLite's own lock on the connection, so threads sharing one must take
  // turns; Store does so with mu_.
  const int rc =
      sqlite3_open_v2(path.c_str(), &raw,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  // SQLite can hand back a handle even when opening fails. Owning it before the check closes it on
  // that path too, after failure() has read its message.
  Connection c(raw);
  if (rc != SQLITE_OK) return failure(raw, "open " + path, rc);
  sqlite3_extended_result_codes(raw, 1);
  // Another thread of this process may hold the write lock for a moment
  // (the sampler against a handler); wait for it rather than fail.
  sqlite3_busy_timeout(raw, 5000);
  return c;
}

util::Error Connection::exec(std::string_view sql) {
  // sqlite3_exec needs a terminating zero, which a string_view does not promise.
  const std::string text(sql);
  const int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return failure(db_.get(), "sql", rc);
  return {};
}

util::Result<Statement> Connection::prepare(std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  const int rc = sqlite3_prepare_v3(db_.get(), sql.data(), static_cast<int>(sql.size()),
                                    SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  Statement s(db_.get(), raw);
  if (rc != SQLITE_OK) return failure(db_.get(), "prepare", rc);
  return s;
}

util::Result<Query> Connection::query(std::string_view sql) {
  // The map's transparent comparison looks up the view directly, so a hit builds no string.
  auto it = cache_.find(sql);
  if (it == cache_.end()) {
    auto s = prepare(sql);
    if (!s) return s.error();
    // Map nodes stay in place as entries are added, so the references a Query holds into this one
    // remain valid.
    it = cache_.emplace(std::string(sql), Cached{std::move(*s)}).first;
  } else if (it->second.busy) {
    // A statement has one cursor and one set of parameters; sharing it would disturb the outer
    // query's rows. This extra one is finalized with its Query.
    auto s = prepare(sql);
    if (!s) return s.error();
    return Query(std::make_unique<Statement>(std::move(*s)));
  }
  return Query(it->second.statement, it->second.busy);
}

Query::Query(Statement& cached, bool& busy) : stmt_(&cached), busy_(&busy) {
  busy = true;
}

Query::Query(std::unique_ptr<Statement> own) : stmt_(own.get()), own_(std::move(own)) {}

// The source is emptied so that its destructor does not reset the statement or clear the busy mark
// under the new holder.
Query::Query(Query&& other) noexcept
    : stmt_(other.stmt_), busy_(other.busy_), own_(std::move(other.own_)) {
  other.stmt_ = nullptr;
  other.busy_ = nullptr;
}

Query::~Query() {
  if (!stmt_) return;
  stmt_->reset();
  if (busy_) *busy_ = false;
}

std::int64_t Connection::lastInsertId() const {
  return sqlite3_last_insert_rowid(db_.get());
}

std::int64_t Connection::changes() const {
  return sqlite3_changes64(db_.get());
}

bool isDamage(const util::Error& e) {
  // The low byte of an extended code is its primary code: 779 (SQLITE_CORRUPT_INDEX) & 0xff gives
  // 11, SQLITE_CORRUPT.
  const int primary = e.code() & 0xff;
  return e && (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT);
}

util::Error damage(std::string message) {
  return util::Error(std::move(message), util::ErrorKind::Generic, SQLITE_CORRUPT);
}

Statement& Statement::bind(int index, std::int64_t value) {
  const int rc = sqlite3_bind_int64(stmt_.get(), index, value);
  // Only the first failure is kept, since later ones in a chain may merely follow from it.
  if (rc != SQLITE_OK && !bindError_) bindError_ = failure(db_, "bind", rc);
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  const int rc = sqlite3_bind_text64(stmt_.get(), index, text.data(), text.size(), SQLITE_TRANSIENT,
                                     SQLITE_UTF8);
  if (rc != SQLITE_OK && !bindError_) bindError_ = failure(db_, "bind", rc);
  return *this;
}

Statement& Statement::bindBlob(int index, std::string_view bytes) {
  const int rc =
      sqlite3_bind_blob64(stmt_.get(), index, bytes.data(), bytes.size(), SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && !bindError_) bindError_ = failure(db_, "bind", rc);
  return *this;
}

Statement& Statement::bindNull(int index) {
  const int rc = sqlite3_bind_null(stmt_.get(), index);
  if (rc != SQLITE_OK && !bindError_) bindError_ = failure(db_, "bind", rc);
  return *this;
}

util::Result<bool> Statement::step() {
  // A statement with a failed bind is not run, as the parameter would otherwise count as NULL.
  if (bindError_) return bindError_;
  const int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  return failure(db_, "step", rc);
}

util::Error Statement::run() {
  for (;;) {
    auto row = step();
    if (!row) {
      // The error is taken before reset(), which runs on both ways out so the statement can be
      // bound again.
      util::Error e = row.error();
      reset();
      return e;
    }
    if (!*row) break;
  }
  reset();
  return {};
}

void Statement::reset() {
  sqlite3_reset(stmt_.get());
  // sqlite3_reset leaves parameters bound, so they are cleared separately; one not bound again
  // reads as NULL.
  sqlite3_clear_bindings(stmt_.get());
  bindError_ = {};
}

std::int64_t Statement::integer(int column) const {
  return sqlite3_column_int64(stmt_.get(), column);
}

bool Statement::isNull(int column) const {
  return sqlite3_column_type(stmt_.get(), column) == SQLITE_NULL;
}

std::string Statement::text(int column) const {
  // The text is fetched before its length, because converting a number to text changes the byte
  // count. NULL gives an empty string; isNull() tells the two apart.
  const auto* p = sqlite3_column_text(stmt_.get(), column);
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string();
}

std::string_view Statement::blob(int column) const {
  const void* p = sqlite3_column_blob(stmt_.get(), column);
  const int n = sqlite3_column_bytes(stmt_.get(), column);
  return p ? std::string_view(static_cast<const char*>(p), static_cast<std::size_t>(n))
           : std::string_view();
}

util::Result<Transaction> Transaction::begin(Connection& db) {
  // IMMEDIATE takes the write lock now, so a busy wait happens here and
  // never halfway through the writes.
  if (util::Error e = db.exec("BEGIN IMMEDIATE")) return e;
  return Transaction(db);
}

Transaction::~Transaction() {
  // The result is dropped: SQLite may have rolled back by itself after a failure, and then there
  // is nothing left to undo.
  if (db_) (void)db_->exec("ROLLBACK");
}

util::Error Transaction::commit() {
  util::Error e = db_->exec("COMMIT");
  // A failed COMMIT keeps db_ set, so the destructor still rolls back.
  if (!e) db_ = nullptr;
  return e;
}

}  // namespace kivo::store
