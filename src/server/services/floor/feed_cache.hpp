#pragma once
// The record feed's answer cache ("/api/data"): one entry per (mode, species
// upper-cased, limit, company), answered only while the signature it was
// built under still holds — the fingerprints (core/text/file_fingerprint) of
// every file the answer was read from, so a file replaced by an older one of
// the same size still counts as changed.
//
// An answer is kept as the JSON text written once and its gzip form made
// once, so a hit costs a look-up and a copy. Concurrent misses of one key and
// signature make one build: the others wait for it and answer what it built.
// The entries are bounded by bytes (API_DATA_CACHE_MB, 256 by default); the
// least recently used go first. No entry is shared between companies: the
// company is part of every key.

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace server::floor::feed_cache {

struct Answer {
    std::string json;
    std::string gzip;  // empty when it could not be compressed
    std::size_t bytes() const { return json.size() + gzip.size(); }
};
using AnswerPtr = std::shared_ptr<const Answer>;

// The gzip form of a text that grows at its end: whole pieces are compressed
// on threads of their own while the rest is still being written, each primed
// with the 32 KiB before it, and joined into one stream (one gzip member).
class GzipStream {
public:
    static constexpr std::size_t kPiece = 2u << 20;
    GzipStream();
    GzipStream(const GzipStream&) = delete;
    GzipStream& operator=(const GzipStream&) = delete;
    ~GzipStream();

    // Hands over the whole pieces of `text` beyond those handed already (the
    // bytes are copied: the text may move as it grows).
    void grow(std::string_view text);
    std::size_t handed() const { return handed_; }
    // The gzip form of the complete text (the one grow saw, grown to its end);
    // nothing on a compression failure.
    std::optional<std::string> finish(std::string_view text);

private:
    struct Piece;
    void hand_over(std::string_view text, std::size_t from, std::size_t to);
    std::vector<std::unique_ptr<Piece>> pieces_;
    std::size_t handed_ = 0;
};

// What a miss builds: the signature it read the files under, the JSON text,
// and the gzip form under way (nothing: compressed after the build).
struct Built {
    std::string signature;
    std::string json;
    std::shared_ptr<GzipStream> gzip;
};

// The gzip form of a text (one member; large texts compressed in parallel
// pieces of one stream). Nothing on a compression failure.
std::optional<std::string> gzip_once(std::string_view text);

class FeedCache {
public:
    explicit FeedCache(std::size_t capacity_bytes);

    // The entry of `key` when `signature` is its signature; else the answer of
    // `build` (which computes the signature again while it holds the store
    // lock and reads), stored under the signature it gives. A build that
    // throws fails every caller waiting for it; nothing is stored.
    AnswerPtr get(const std::string& key, const std::string& signature, const std::function<Built()>& build);

    std::size_t bytes() const;
    std::size_t entries() const;
    std::size_t builds() const;
    std::size_t capacity() const { return capacity_; }
    void clear();

private:
    struct Entry {
        std::string signature;
        AnswerPtr answer;
        std::list<std::string>::iterator lru;
        std::size_t cost = 0;
    };
    struct Flight {
        std::string signature;
        bool done = false;
        AnswerPtr answer;
        std::exception_ptr error;
    };
    void store_locked(const std::string& key, const std::string& signature, AnswerPtr answer);

    const std::size_t capacity_;
    mutable std::mutex mutex_;
    std::condition_variable landed_;
    std::unordered_map<std::string, Entry> entries_;
    std::list<std::string> lru_;  // most recently used first
    std::unordered_map<std::string, std::shared_ptr<Flight>> flights_;
    std::size_t bytes_ = 0;
    std::size_t builds_ = 0;
};

// The capacity API_DATA_CACHE_MB asks for (256 MB when unset or not a positive
// whole number).
std::size_t capacity_from_environment();

// The process's cache, sized from the environment at its first use.
FeedCache& process_cache();
// Empties the process's cache and sizes it from the environment again.
void reset_process_cache_for_tests();

}  // namespace server::floor::feed_cache
