#include "server/services/floor/scale_table_cache.hpp"

#include <atomic>
#include <mutex>
#include <system_error>
#include <unordered_map>

#include "core/text/file_fingerprint.hpp"
#include "store/database.hpp"

namespace server::floor::scale_table_cache {

namespace {

struct Entry {
    std::string fingerprint;
    TablePtr table;
    std::size_t used = 0;  // tick of the last ask
};

struct Cache {
    std::mutex mutex;
    std::unordered_map<std::string, Entry> entries;
    std::size_t tick = 0;
    std::atomic<std::size_t> parses{0};
};

Cache& cache() {
    static Cache c;
    return c;
}

TablePtr hit(Cache& c, const std::string& key, const std::string& fingerprint) {
    std::lock_guard lock(c.mutex);
    auto it = c.entries.find(key);
    if (it == c.entries.end() || it->second.fingerprint != fingerprint) return nullptr;
    it->second.used = ++c.tick;
    return it->second.table;
}

void keep(Cache& c, const std::string& key, std::string fingerprint, TablePtr table) {
    std::lock_guard lock(c.mutex);
    if (c.entries.size() >= kMaxFiles && !c.entries.contains(key)) {
        auto oldest = c.entries.begin();
        for (auto it = c.entries.begin(); it != c.entries.end(); ++it)
            if (it->second.used < oldest->second.used) oldest = it;
        c.entries.erase(oldest);
    }
    c.entries[key] = Entry{std::move(fingerprint), std::move(table), ++c.tick};
}

// The read itself, under the store lock the caller holds.
Read parse(Cache& c, const fs::path& file, const std::string& key) {
    std::error_code ec;
    const auto status = fs::status(file, ec);
    if (!fs::exists(status)) {
        auto empty = std::make_shared<const TextTable>();
        keep(c, key, file_fingerprint::fingerprint(file), empty);
        return {empty, {}};
    }
    // A folder (or a device) in the file's place would cost the reader its
    // ten passes before failing; it can never read.
    if (!fs::is_regular_file(status)) return {nullptr, "Não é um arquivo: " + file.string()};
    std::string fingerprint = file_fingerprint::fingerprint(file);
    auto read = database::safe_read_csv(file);
    if (!read) return {nullptr, read.error};
    c.parses.fetch_add(1, std::memory_order_relaxed);
    auto table = std::make_shared<const TextTable>(std::move(read.table));
    keep(c, key, std::move(fingerprint), table);
    return {table, {}};
}

}  // namespace

Read table(const fs::path& file) {
    Cache& c = cache();
    const std::string key = file_fingerprint::absolute_key(file);
    // Unchanged files are answered without the store lock: a file that moves
    // while its fingerprint is taken gives a new fingerprint, which misses.
    if (auto t = hit(c, key, file_fingerprint::fingerprint(file))) return {t, {}};
    auto hold = database::csv_lock();
    if (auto t = hit(c, key, file_fingerprint::fingerprint(file))) return {t, {}};
    try {
        return parse(c, file, key);
    } catch (const std::exception& e) {
        return {nullptr, std::string("Erro ao ler ") + file.string() + ": " + e.what()};
    }
}

std::size_t parses() { return cache().parses.load(); }

void forget() {
    Cache& c = cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
    c.parses.store(0);
}

}  // namespace server::floor::scale_table_cache
