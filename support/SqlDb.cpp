#include "support/SqlDb.h"

#include <cctype>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <stdexcept>
#include <cstring>
#include <utility>

#include "support/Postgres.h"
#include "support/Sqlite.h"

namespace sqldb {
namespace {

int64_t systemNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

int64_t steadyNowMs() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

template <class Backend>
class CursorOf final : public Cursor {
 public:
  template <class Db>
  CursorOf(Db& db, const char* sql) : statement_(db, sql) {}
  void bind(int index, int64_t value) override { statement_.bind(index, value); }
  void bind(int index, double value) override { statement_.bind(index, value); }
  void bind(int index, std::string_view text) override { statement_.bind(index, text); }
  void bindNull(int index) override { statement_.bindNull(index); }
  bool step() override { return statement_.step(); }
  void run() override { statement_.run(); }
  int64_t int64(int column) const override { return statement_.int64(column); }
  double real(int column) const override { return statement_.real(column); }
  bool isNull(int column) const override { return statement_.isNull(column); }
  std::string text(int column) const override { return statement_.text(column); }

 private:
  Backend statement_;
};

class SqliteConnection final : public Connection {
 public:
  SqliteConnection(const std::string& path, sqlite::Connection::Open mode) : db_(path, mode) {}
  Backend backend() const override { return Backend::Sqlite; }
  void exec(const std::string& sql) override { db_.exec(sql.c_str()); }
  int64_t changes() override { return db_.changes(); }
  int64_t nowMs() override { return systemNowMs(); }
  void begin() override { db_.exec("BEGIN IMMEDIATE"); }
  void lock(const std::string&) override {}
  void commit() override {
    try {
      db_.exec("COMMIT");
    } catch (...) {
      rollback();  // a COMMIT that failed (busy, disk full) leaves the transaction open
      throw;
    }
  }
  void rollback() noexcept override {
    try {
      db_.exec("ROLLBACK");
    } catch (const std::exception&) {
      // A failed statement may already have ended the transaction.
    }
  }
  void setSynced(bool synced) override { db_.setSynced(synced); }
  bool retryable(const std::exception&) const override { return false; }
  bool connectionLost(const std::exception&) const override { return false; }
  std::unique_ptr<Cursor> prepare(const char* sql) override {
    return std::make_unique<CursorOf<sqlite::Statement>>(db_, sql);
  }

 private:
  sqlite::Connection db_;
};

class PostgresConnection final : public Connection {
 public:
  explicit PostgresConnection(std::string conninfo) : conninfo_(std::move(conninfo)) { reopenIfLost(); }
  Backend backend() const override { return Backend::Postgres; }
  void exec(const std::string& sql) override {
    if (!inTransaction_) reopenIfLost();
    db_->exec(sql);
  }
  int64_t changes() override { return db_->changes(); }
  int64_t nowMs() override {
    if (!inTransaction_) {
      reopenIfLost();
      return db_->nowMs();
    }
    // Once per transaction: every change of a batch is stamped alike, as
    // SQLite's are within a millisecond or so.
    if (transactionServerMs_ == 0) {
      transactionServerMs_ = db_->nowMs();
      transactionSteadyMs_ = steadyNowMs();
    }
    return transactionServerMs_ + (steadyNowMs() - transactionSteadyMs_);
  }
  void begin() override {
    reopenIfLost();
    db_->exec("BEGIN");
    inTransaction_ = true;
    transactionServerMs_ = 0;
  }
  void lock(const std::string& key) override {
    CursorOf<pg::Statement> take(*db_, "SELECT pg_advisory_xact_lock(hashtextextended(?, 0))");
    take.bind(1, key);
    take.run();
  }
  void commit() override {
    inTransaction_ = false;
    // After a failed statement the server answers COMMIT with ROLLBACK.
    if (db_->exec("COMMIT") != "COMMIT") throw pg::Error("25P02", "commit: the transaction had failed; rolled back");
  }
  void rollback() noexcept override {
    inTransaction_ = false;
    try {
      db_->exec("ROLLBACK");
    } catch (const std::exception&) {
      // The connection may have gone; the server then rolls back by itself.
    }
  }
  void setSynced(bool) override {}
  bool retryable(const std::exception& error) const override {
    const auto* e = dynamic_cast<const pg::Error*>(&error);
    return e && pg::isRetryable(*e);
  }
  bool connectionLost(const std::exception& error) const override {
    const auto* e = dynamic_cast<const pg::Error*>(&error);
    return e && pg::isConnectionLost(*e);
  }
  std::unique_ptr<Cursor> prepare(const char* sql) override {
    if (!inTransaction_) reopenIfLost();
    return std::make_unique<CursorOf<pg::Statement>>(*db_, sql);
  }

 private:
  // A server restarted or a network cut ends the connection for good: a new
  // one is opened for the next transaction (its statements prepared anew).
  void reopenIfLost() {
    if (db_ && PQstatus(db_->handle()) == CONNECTION_OK) return;
    db_.reset();
    db_ = std::make_unique<pg::Connection>(conninfo_);
  }

  std::string conninfo_;
  std::unique_ptr<pg::Connection> db_;
  bool inTransaction_ = false;
  int64_t transactionServerMs_ = 0;
  int64_t transactionSteadyMs_ = 0;
};

}  // namespace

std::unique_ptr<Connection> openSqlite(const std::string& path, bool create, bool readOnly) {
  const auto mode = readOnly ? sqlite::Connection::Open::ReadOnly
                    : create ? sqlite::Connection::Open::Create
                             : sqlite::Connection::Open::ReadWrite;
  return std::make_unique<SqliteConnection>(path, mode);
}

// A server that stops answering (a network cut that drops packets rather
// than refusing them) must show as a failure within seconds, not after the
// system's TCP time-outs: the journal then says it is down and the request
// waits. Settings the location names itself are kept.
static std::string withTimeouts(const std::string& conninfo) {
  static const std::pair<const char*, const char*> kDefaults[] = {{"connect_timeout", "10"},
                                                                  {"tcp_user_timeout", "10000"},
                                                                  {"keepalives_idle", "5"},
                                                                  {"keepalives_interval", "2"},
                                                                  {"keepalives_count", "3"}};
  const bool uri = isPostgresLocation(conninfo);
  std::string out = conninfo;
  for (const auto& [key, value] : kDefaults) {
    if (conninfo.find(std::string(key) + "=") != std::string::npos) continue;
    if (uri)
      out += std::string(out.find('?') == std::string::npos ? "?" : "&") + key + "=" + value;
    else
      out += std::string(" ") + key + "=" + value;
  }
  return out;
}

std::unique_ptr<Connection> openPostgres(const std::string& conninfo) {
  return std::make_unique<PostgresConnection>(withTimeouts(conninfo));
}

bool isPostgresLocation(const std::string& location) {
  return location.rfind("postgresql://", 0) == 0 || location.rfind("postgres://", 0) == 0;
}

std::string withPasswordFile(const std::string& uri, const std::string& passwordFile) {
  std::ifstream in(passwordFile);
  std::string password;
  if (in) std::getline(in, password);
  if (!password.empty() && password.back() == '\r') password.pop_back();
  if (password.empty())
    throw std::runtime_error("\"journalPasswordFile\" " + passwordFile +
                             ": cannot be read, or its first line is empty");
  std::string encoded;
  for (const unsigned char ch : password) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      encoded += static_cast<char>(ch);
    } else {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", ch);
      encoded += hex;
    }
  }
  return uri + (uri.find('?') == std::string::npos ? '?' : '&') + "password=" + encoded;
}

std::string locationForLog(const std::string& location) {
  if (!isPostgresLocation(location)) return location;
  // postgresql://user:password@host/db?query: the password and the query
  // (which may carry one too) are left out.
  const size_t scheme = location.find("://") + 3;
  std::string rest = location.substr(scheme);
  if (const size_t query = rest.find('?'); query != std::string::npos) rest.erase(query);
  if (const size_t at = rest.rfind('@'); at != std::string::npos) {
    const size_t colon = rest.find(':');
    if (colon != std::string::npos && colon < at) rest.erase(colon, at - colon);
  }
  return location.substr(0, scheme) + rest;
}

}  // namespace sqldb
