#include "store/sqlite_db.hpp"

#include <utility>

namespace sqlite_db {

namespace {

[[noreturn]] void fail(sqlite3* db, int rc, const std::string& what) {
    std::string msg = what;
    const char* detail = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (detail && *detail) msg += ": " + std::string(detail);
    throw Error(msg, db ? sqlite3_extended_errcode(db) : rc);
}

// A writer that died in the middle of a transaction (a crash, a power cut) leaves
// a hot journal beside the file: the pages it had already written are only undone
// by the next connection that may write. A read-only connection cannot, and every
// read of the file fails until one comes, so a reader first lets a read-write
// connection put the last committed state back. When the journal belongs to a
// writer that is still running, that connection only reads and leaves it alone.
void roll_back_hot_journal(const fs::path& path) {
    std::error_code ec;
    fs::path journal = path;
    journal += "-journal";
    if (!fs::exists(journal, ec) || fs::file_size(journal, ec) == 0 || ec) return;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(utf8_path(path).c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr) ==
        SQLITE_OK) {
        sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
        // Any read takes the shared lock, and taking it is what rolls a hot journal back.
        sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    }
    sqlite3_close_v2(db);  // a null handle is a no-op; failures leave the reader to report them
}

}  // namespace

std::string utf8_path(const fs::path& path) {
    auto u8 = path.u8string();
    return std::string(u8.begin(), u8.end());
}

// ---------------------------------------------------------------- Statement

Statement::Statement(sqlite3* db, std::string_view sql) : db_(db) {
    int rc = sqlite3_prepare_v2(db, sql.data(), static_cast<int>(sql.size()), &stmt_, nullptr);
    if (rc != SQLITE_OK) {
        sqlite3_finalize(stmt_);
        stmt_ = nullptr;
        fail(db, rc, "Falha ao preparar SQL");
    }
}

Statement::~Statement() {
    if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), stmt_(std::exchange(other.stmt_, nullptr)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
    if (this != &other) {
        if (stmt_) sqlite3_finalize(stmt_);
        db_ = std::exchange(other.db_, nullptr);
        stmt_ = std::exchange(other.stmt_, nullptr);
    }
    return *this;
}

void Statement::check(int rc, const char* what) const {
    if (rc != SQLITE_OK) fail(db_, rc, what);
}

Statement& Statement::bind(int index, std::string_view value) {
    // A non-null pointer even for the empty text, so it binds '' and not NULL.
    static const char empty = '\0';
    const char* data = value.empty() ? &empty : value.data();
    check(sqlite3_bind_text64(stmt_, index, data, value.size(), SQLITE_TRANSIENT, SQLITE_UTF8),
          "Falha ao vincular parâmetro");
    return *this;
}

Statement& Statement::bind(int index, std::int64_t value) {
    check(sqlite3_bind_int64(stmt_, index, value), "Falha ao vincular parâmetro");
    return *this;
}

Statement& Statement::bind_null(int index) {
    check(sqlite3_bind_null(stmt_, index), "Falha ao vincular parâmetro");
    return *this;
}

bool Statement::step() {
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    fail(db_, rc, "Falha ao executar SQL");
}

void Statement::run() {
    while (step()) {
    }
}

void Statement::reset() {
    sqlite3_reset(stmt_);
}

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

bool Statement::column_is_null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }

std::string_view Statement::column_view(int column) const {
    const unsigned char* text = sqlite3_column_text(stmt_, column);
    if (!text) return {};
    return {reinterpret_cast<const char*>(text), static_cast<std::size_t>(sqlite3_column_bytes(stmt_, column))};
}

std::int64_t Statement::column_int(int column) const { return sqlite3_column_int64(stmt_, column); }

// ---------------------------------------------------------------- Database

Database Database::open(const fs::path& path, OpenMode mode) {
    int flags = SQLITE_OPEN_FULLMUTEX;
    switch (mode) {
        case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
        case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
    }
    if (mode == OpenMode::ReadOnly) roll_back_hot_journal(path);
    sqlite3* db = nullptr;
    int rc = sqlite3_open_v2(utf8_path(path).c_str(), &db, flags, nullptr);
    if (rc != SQLITE_OK) {
        std::string msg = "Falha ao abrir banco " + path.filename().string();
        if (db) {
            msg += std::string(": ") + sqlite3_errmsg(db);
            int code = sqlite3_extended_errcode(db);
            sqlite3_close_v2(db);
            throw Error(msg, code);
        }
        throw Error(msg + ": " + sqlite3_errstr(rc), rc);
    }
    sqlite3_extended_result_codes(db, 1);
    sqlite3_busy_timeout(db, BUSY_TIMEOUT_MS);
    return Database(db, path);
}

Database::~Database() {
    if (db_) sqlite3_close_v2(db_);
}

Database::Database(Database&& other) noexcept
    : db_(std::exchange(other.db_, nullptr)), path_(std::move(other.path_)) {}

Database& Database::operator=(Database&& other) noexcept {
    if (this != &other) {
        if (db_) sqlite3_close_v2(db_);
        db_ = std::exchange(other.db_, nullptr);
        path_ = std::move(other.path_);
    }
    return *this;
}

void Database::exec(std::string_view sql) {
    std::string text(sql);
    char* err = nullptr;
    int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &err);
    if (rc != SQLITE_OK) {
        std::string msg = "Falha ao executar SQL";
        if (err) {
            msg += std::string(": ") + err;
            sqlite3_free(err);
        }
        throw Error(msg, sqlite3_extended_errcode(db_));
    }
}

Statement Database::prepare(std::string_view sql) { return Statement(db_, sql); }

bool Database::table_exists(std::string_view table) {
    auto st = prepare("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1");
    st.bind(1, table);
    return st.step();
}

std::vector<std::string> Database::table_columns(std::string_view table) {
    // pragma_table_info takes the table name as a bound argument.
    auto st = prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    st.bind(1, table);
    std::vector<std::string> names;
    while (st.step()) names.push_back(st.column_text(0));
    return names;
}

int Database::changes() const { return sqlite3_changes(db_); }

void Database::close() {
    if (!db_) return;
    int rc = sqlite3_close(db_);
    if (rc != SQLITE_OK) fail(db_, rc, "Falha ao fechar banco");
    db_ = nullptr;
}

// ---------------------------------------------------------------- Transaction

Transaction::Transaction(Database& db) : db_(db) { db_.exec("BEGIN IMMEDIATE"); }

Transaction::~Transaction() {
    if (done_) return;
    try {
        db_.exec("ROLLBACK");
    } catch (...) {
        // Nothing to roll back (SQLite already ended the transaction after an error).
    }
}

void Transaction::commit() {
    db_.exec("COMMIT");
    done_ = true;
}

}  // namespace sqlite_db
