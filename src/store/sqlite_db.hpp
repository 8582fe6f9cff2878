#pragma once
// A thin owner of SQLite connections and statements for the store's database
// files ("banco_rastreabilidade.db", "gta_guardadas.db" and the like).
//
// These files travel as single files: they are uploaded, copied into backups and
// replaced whole on the hosted server. So a connection keeps SQLite's default
// rollback journal (never WAL, whose data would sit in a second file), waits up to
// 5 s for a lock held by another connection, and is opened per operation and
// closed before the operation answers:
//
//     auto db = sqlite_db::Database::open(path, sqlite_db::OpenMode::ReadWriteCreate);
//     auto st = db.prepare("SELECT dados_json FROM historico_lotes WHERE ts_referencia = ?");
//     st.bind(1, ts);
//     while (st.step()) use(st.column_text(0));
//
// Every value reaches SQL through a bound parameter; `exec` is for fixed
// statements without values (DDL, BEGIN/COMMIT). Failures throw sqlite_db::Error
// inside the module that uses the wrapper, which turns them into its own result.

#include <sqlite3.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace sqlite_db {

namespace fs = std::filesystem;

inline constexpr int BUSY_TIMEOUT_MS = 5000;

class Error : public std::runtime_error {
public:
    Error(const std::string& message, int code) : std::runtime_error(message), code_(code) {}
    // The SQLite result code (extended), e.g. SQLITE_BUSY, SQLITE_CONSTRAINT_PRIMARYKEY.
    int code() const { return code_; }

private:
    int code_;
};

enum class OpenMode {
    ReadOnly,         // the file must exist; nothing is written (a hot journal of a
                      // writer that died is rolled back first, or nothing could be read)
    ReadWrite,        // the file must exist
    ReadWriteCreate,  // the file is created when missing (its folder must exist)
};

class Statement {
public:
    Statement(sqlite3* db, std::string_view sql);
    ~Statement();
    Statement(Statement&& other) noexcept;
    Statement& operator=(Statement&& other) noexcept;
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    // Parameters are numbered from 1. Texts are copied by SQLite.
    Statement& bind(int index, std::string_view value);
    Statement& bind(int index, const char* value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, const std::string& value) { return bind(index, std::string_view(value)); }
    Statement& bind(int index, std::int64_t value);
    Statement& bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
    Statement& bind_null(int index);

    // Runs one step: true when a row is ready, false when the statement is done.
    bool step();
    // Runs the statement to its end (writes).
    void run();
    // Back to before the first step, bindings kept.
    void reset();

    int column_count() const;
    bool column_is_null(int column) const;
    // The column as UTF-8 text; a null column is the empty text. The view lives
    // until the next step, reset or column call on this statement.
    std::string_view column_view(int column) const;
    std::string column_text(int column) const { return std::string(column_view(column)); }
    std::int64_t column_int(int column) const;

    sqlite3_stmt* handle() const { return stmt_; }

private:
    void check(int rc, const char* what) const;

    sqlite3* db_ = nullptr;
    sqlite3_stmt* stmt_ = nullptr;
};

class Database {
public:
    // Opens the file with the busy time-out set. Throws Error (a missing file in
    // ReadOnly or ReadWrite mode included).
    static Database open(const fs::path& path, OpenMode mode);

    ~Database();
    Database(Database&& other) noexcept;
    Database& operator=(Database&& other) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Runs fixed SQL without parameters (one or more statements).
    void exec(std::string_view sql);
    Statement prepare(std::string_view sql);

    // True when the schema lists a table of that name.
    bool table_exists(std::string_view table);
    // The table's column names in order (empty when the table does not exist).
    std::vector<std::string> table_columns(std::string_view table);

    // Number of rows the last INSERT/UPDATE/DELETE changed.
    int changes() const;

    sqlite3* handle() const { return db_; }
    const fs::path& path() const { return path_; }

    // Closes now (the destructor does it otherwise); throws when SQLite refuses.
    void close();

private:
    Database(sqlite3* db, fs::path path) : db_(db), path_(std::move(path)) {}

    sqlite3* db_ = nullptr;
    fs::path path_;
};

// BEGIN IMMEDIATE on construction; ROLLBACK on destruction unless committed.
class Transaction {
public:
    explicit Transaction(Database& db);
    ~Transaction();
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    void commit();

private:
    Database& db_;
    bool done_ = false;
};

// The path as SQLite's open call takes it (UTF-8).
std::string utf8_path(const fs::path& path);

}  // namespace sqlite_db
