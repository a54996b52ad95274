/*
 * Ties SQLite connections, transactions and prepared statements to C++ objects and turns failed
 * calls into exceptions. Transactions and statements keep a reference to their database, so it has
 * to outlive them. A statement is bound, stepped until Step returns false, and Reset before it is
 * bound again.
 */
#include "collector/Sqlite.h"

#include "platform/os/Exception.h"
#include "platform/os/Text.h"

TSqlDatabase::TSqlDatabase(const std::string& path, bool create, int32_t busyMs) {
  // NOMUTEX leaves out SQLite's own locking of the connection: one connection must not be used by
  // two threads at the same time.
  const int flags = SQLITE_OPEN_READWRITE | (create ? SQLITE_OPEN_CREATE : 0) | SQLITE_OPEN_NOMUTEX;
  if (sqlite3_open_v2(path.c_str(), &FDb, flags, nullptr) != SQLITE_OK) {
    // A failed open normally still yields a handle, which holds the message; the text is copied
    // before the handle is closed.
    const std::string message = FDb ? sqlite3_errmsg(FDb) : "out of memory";
    sqlite3_close(FDb);
    FDb = nullptr;
    throw Exception(u"cannot open the database " + Utf8ToText(path) + u": " + Utf8ToText(message));
  }
  // Set before the journal mode, since that change may itself have to wait for a lock.
  SetBusyTimeout(busyMs);
  try {
    Execute("PRAGMA journal_mode=WAL");
  } catch (...) {
    // The destructor does not run for an object whose constructor throws, so the handle is closed
    // here.
    sqlite3_close(FDb);
    throw;
  }
}

TSqlDatabase::~TSqlDatabase() { sqlite3_close(FDb); }

void TSqlDatabase::SetBusyTimeout(int32_t ms) { sqlite3_busy_timeout(FDb, ms > 0 ? ms : 0); }

void TSqlDatabase::Execute(const char* sql) {
  char* error = nullptr;
  if (sqlite3_exec(FDb, sql, nullptr, nullptr, &error) != SQLITE_OK) {
    const std::string message = error ? error : sqlite3_errmsg(FDb);
    sqlite3_free(error);
    throw Exception(u"database: " + Utf8ToText(message));
  }
}

void TSqlDatabase::Fail(const char* what) const {
  throw Exception(u"database: " + Utf8ToText(what) + u": " + Utf8ToText(sqlite3_errmsg(FDb)));
}

// IMMEDIATE takes the write lock at once, so any wait for another writer happens here and not
// halfway through the work.
TSqlTransaction::TSqlTransaction(TSqlDatabase& db) : FDb(db) { FDb.Execute("BEGIN IMMEDIATE"); }

TSqlTransaction::~TSqlTransaction() {
  // Calls SQLite directly because Execute may throw, which a destructor must not do while another
  // exception is on its way.
  if (!FDone) sqlite3_exec(FDb.Handle(), "ROLLBACK", nullptr, nullptr, nullptr);
}

void TSqlTransaction::Commit() {
  FDb.Execute("COMMIT");
  // Reached only when COMMIT succeeded; if it raises, the destructor rolls back.
  FDone = true;
}

TSqlStatement::TSqlStatement(TSqlDatabase& db, const char* sql) : FDb(db) {
  if (sqlite3_prepare_v2(db.Handle(), sql, -1, &FStatement, nullptr) != SQLITE_OK) {
    db.Fail("prepare");
  }
}

TSqlStatement::~TSqlStatement() { sqlite3_finalize(FStatement); }

void TSqlStatement::Bind(int index, int64_t value) {
  if (sqlite3_bind_int64(FStatement, index, value) != SQLITE_OK) FDb.Fail("bind");
}

void TSqlStatement::BindText(int index, std::string_view text, bool copy) {
  // TRANSIENT makes SQLite take a copy, STATIC makes it keep the caller's pointer.
  if (sqlite3_bind_text(FStatement, index, text.data(), int(text.size()),
                        copy ? SQLITE_TRANSIENT : SQLITE_STATIC) != SQLITE_OK) {
    FDb.Fail("bind");
  }
}

void TSqlStatement::BindBytes(int index, std::string_view bytes, bool copy) {
  if (sqlite3_bind_blob(FStatement, index, bytes.data(), int(bytes.size()),
                        copy ? SQLITE_TRANSIENT : SQLITE_STATIC) != SQLITE_OK) {
    FDb.Fail("bind");
  }
}

void TSqlStatement::BindNull(int index) {
  if (sqlite3_bind_null(FStatement, index) != SQLITE_OK) FDb.Fail("bind");
}

bool TSqlStatement::Step() {
  const int rc = sqlite3_step(FStatement);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  FDb.Fail("step");
}

void TSqlStatement::Reset() {
  // The result is ignored: sqlite3_reset repeats the error of the last step, which Step has raised
  // already. Clearing the bindings also lets go of borrowed bytes.
  sqlite3_reset(FStatement);
  sqlite3_clear_bindings(FStatement);
}

bool TSqlStatement::IsNull(int column) const {
  return sqlite3_column_type(FStatement, column) == SQLITE_NULL;
}

int64_t TSqlStatement::Int(int column) const { return sqlite3_column_int64(FStatement, column); }

std::string TSqlStatement::Text(int column) const {
  // Text is asked for before the byte count, so that the count is that of the UTF-8 form; using it
  // keeps NUL characters inside the value.
  const auto* text = sqlite3_column_text(FStatement, column);
  return text ? std::string(reinterpret_cast<const char*>(text),
                            size_t(sqlite3_column_bytes(FStatement, column)))
              : std::string();
}
