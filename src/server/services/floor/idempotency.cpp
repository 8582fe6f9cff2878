/*
 * Runs a keyed write once and replays its answer to repeats. run_once looks the key up, reserves
 * an entry under the same lock, runs the write unlocked, then settles the entry by keeping the
 * answer or removing it. Repeats that arrive meanwhile sleep on the store's condition variable.
 * The store's three maps share one sequence number per entry and change together under its mutex.
 */
#include "server/services/floor/idempotency.hpp"

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <unordered_map>

#include "server/services/floor/floor_common.hpp"
#include "server/web/api_error.hpp"

namespace server::floor::idempotency {

namespace {

struct Entry {
    // Tells one reservation of a key from a later one of the same key.
    std::uint64_t seq = 0;
    Clock::time_point at;
    std::string company;
    bool done = false;  // false while the first request's write runs
    Response answer;
};

struct Store {
    std::mutex mutex;
    std::condition_variable changed;
    std::unordered_map<std::string, Entry> entries;                                    // by company, route and key
    std::map<std::uint64_t, std::string> order;                                        // oldest first
    std::unordered_map<std::string, std::map<std::uint64_t, std::string>> by_company;  // oldest first
    std::uint64_t next_seq = 0;

    // Callers pass a copy of the key, because the string they found it in lives in a map node
    // freed here. The wake-up lets requests waiting on this entry look again.
    void erase(const std::string& full) {
        auto it = entries.find(full);
        if (it == entries.end()) return;
        order.erase(it->second.seq);
        auto c = by_company.find(it->second.company);
        if (c != by_company.end()) {
            c->second.erase(it->second.seq);
            if (c->second.empty()) by_company.erase(c);
        }
        entries.erase(it);
        changed.notify_all();
    }

    // Sequence order is reservation order, so the scan stops at the first entry younger than the
    // lifetime. Age counts from the reservation, and a write still running can expire too.
    void expire(Clock::time_point now) {
        while (!order.empty()) {
            auto it = entries.find(order.begin()->second);
            if (it != entries.end() && now - it->second.at < kLifetime) return;
            if (it == entries.end()) order.erase(order.begin());
            else erase(std::string(it->first));
        }
    }

    // The key must have no entry yet, or its old number would linger in the order maps. Trimming
    // follows insertion, so a company's 10,001st key pushes out its oldest; the new entry has the
    // highest number and survives.
    std::uint64_t reserve(const std::string& full, const std::string& company, Clock::time_point now) {
        const std::uint64_t seq = next_seq++;
        entries[full] = Entry{seq, now, company, false, {}};
        order[seq] = full;
        auto& mine = by_company[company];
        mine[seq] = full;
        while (mine.size() > kMaxPerCompany) erase(std::string(mine.begin()->second));
        while (entries.size() > kMaxTotal) erase(std::string(order.begin()->second));
        return seq;
    }
};

Store& store() {
    static Store* s = new Store();  // never destroyed: request threads may outlive static teardown
    return *s;
}

Response invalid_key() { return Response::json(400, {{"success", false}, {"message", "Idempotency-Key inválida"}}); }

// Answers that wrote nothing and may go through when tried again.
bool kept(const Response& r) { return r.status != 409 && r.status < 500; }

Response answer_of(const std::function<Response()>& write) {
    try {
        return write();
    } catch (const ApiError& e) {
        return e.response();
    }
}

}  // namespace

bool valid_key(std::string_view key) {
    if (key.empty() || key.size() > 64) return false;
    for (char c : key) {
        const bool ok =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!ok) return false;
    }
    return true;
}

Response run_once(const Request& request, const std::string& company, const std::function<Response()>& write) {
    const auto key = request.header(kHeader);
    if (!key) return answer_of(write);
    if (!valid_key(*key)) return invalid_key();
    // A valid key holds no newline, so the last one always marks where the key starts.
    const std::string full = company + '\n' + request.path + '\n' + *key;

    Store& s = store();
    std::unique_lock lock(s.mutex);
    while (true) {
        s.expire(floor::now());
        auto it = s.entries.find(full);
        if (it == s.entries.end()) break;
        if (it->second.done) return it->second.answer;
        // The first request with this key is still writing: its answer is ours.
        const std::uint64_t seq = it->second.seq;
        // The number is compared because the entry may be erased and reserved anew before this
        // thread wakes. The loop then starts over: if the first answer was not kept, one waiter
        // reserves the key and the rest wait for it.
        s.changed.wait(lock, [&] {
            auto e = s.entries.find(full);
            return e == s.entries.end() || e->second.done || e->second.seq != seq;
        });
    }
    const std::uint64_t mine = s.reserve(full, company, floor::now());
    lock.unlock();

    auto settle = [&](const Response* answer) {
        lock.lock();
        auto it = s.entries.find(full);
        // The entry may have been evicted, expired or replaced during the write; the answer then
        // goes to its caller but is not stored.
        if (it != s.entries.end() && it->second.seq == mine) {
            if (answer && kept(*answer)) {
                it->second.done = true;
                it->second.answer = *answer;
                s.changed.notify_all();
            } else {
                s.erase(full);
            }
        }
        lock.unlock();
    };
    Response answer;
    try {
        answer = answer_of(write);
    } catch (...) {
        // Without this the entry would stay unfinished and repeats would go on waiting for it.
        settle(nullptr);
        throw;
    }
    settle(&answer);
    return answer;
}

std::size_t size() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    return s.entries.size();
}

// next_seq is not reset, so a write still running cannot mistake a newer entry for its own.
void forget_all() {
    Store& s = store();
    std::lock_guard lock(s.mutex);
    s.entries.clear();
    s.order.clear();
    s.by_company.clear();
    s.changed.notify_all();
}

}  // namespace server::floor::idempotency
