#pragma once
// A thin layer over SQLite for the service's one database file: a connection and its prepared
// statements, each owned by one object. Failures raise Exception with SQLite's message.
#include <sqlite3.h>

#include <cstdint>
#include <string>
#include <string_view>

class TSqlStatement;

class TSqlDatabase {
 public:
  // How long a statement waits for a lock another connection holds, unless told otherwise.
  static constexpr int32_t kBusyMs = 10000;

  // Opens (creating it when asked) the file, waits up to busyMs for a lock another connection
  // holds, and keeps its journal as a write-ahead log.
  TSqlDatabase(const std::string& path, bool create, int32_t busyMs = kBusyMs);
  ~TSqlDatabase();
  TSqlDatabase(const TSqlDatabase&) = delete;
  TSqlDatabase& operator=(const TSqlDatabase&) = delete;

  // The wait for a lock from now on (0: none).
  void SetBusyTimeout(int32_t ms);
  // Runs statements that return no rows.
  void Execute(const char* sql);
  sqlite3* Handle() const { return FDb; }
  [[noreturn]] void Fail(const char* what) const;

 private:
  sqlite3* FDb = nullptr;
};

// BEGIN IMMEDIATE on construction; rolled back when it ends before Commit.
class TSqlTransaction {
 public:
  explicit TSqlTransaction(TSqlDatabase& db);
  ~TSqlTransaction();
  TSqlTransaction(const TSqlTransaction&) = delete;
  TSqlTransaction& operator=(const TSqlTransaction&) = delete;
  void Commit();

 private:
  TSqlDatabase& FDb;
  bool FDone = false;
};

class TSqlStatement {
 public:
  TSqlStatement(TSqlDatabase& db, const char* sql);
  ~TSqlStatement();
  TSqlStatement(const TSqlStatement&) = delete;
  TSqlStatement& operator=(const TSqlStatement&) = delete;

  // Parameters count from 1; an absent text binds NULL.
  void Bind(int index, int64_t value);
  void Bind(int index, std::string_view text) { BindText(index, text, true); }
  void BindNull(int index);
  // The same without a copy: the bytes must stay where they are until the next Reset or the
  // statement's end.
  void BindBorrowed(int index, std::string_view text) { BindText(index, text, false); }
  void BindBlobBorrowed(int index, std::string_view bytes) { BindBytes(index, bytes, false); }
  // True while a row is there; false when the statement is done.
  bool Step();
  // Makes the statement ready to run again, its bindings cleared.
  void Reset();

  bool IsNull(int column) const;
  int64_t Int(int column) const;
  std::string Text(int column) const;

 private:
  void BindText(int index, std::string_view text, bool copy);
  void BindBytes(int index, std::string_view bytes, bool copy);

  TSqlDatabase& FDb;
  sqlite3_stmt* FStatement = nullptr;
};
