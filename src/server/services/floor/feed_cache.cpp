#include "server/services/floor/feed_cache.hpp"

#include <zlib.h>

#include <cstdlib>
#include <thread>
#include <vector>

#include "core/text/text_utils.hpp"

namespace server::floor::feed_cache {

namespace {

// Beyond this, the text is compressed in pieces on several threads, each piece
// primed with the 32 KiB before it, and the pieces joined into one stream.
constexpr std::size_t kParallelFrom = 1u << 20;
// Answers up to this size are compressed for the best ratio: they are the
// polls that are served again and again.
constexpr std::size_t kBestRatioUpTo = 256u * 1024;
constexpr std::size_t kWindow = 32u * 1024;

// Raw deflate of one piece: a sync flush ends it on a byte boundary (the last
// piece finishes the stream).
bool deflate_piece(std::string_view piece, std::string_view dictionary, bool last, int level, std::string& out) {
    z_stream zs{};
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    if (!dictionary.empty() && deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                    static_cast<uInt>(dictionary.size())) != Z_OK) {
        deflateEnd(&zs);
        return false;
    }
    out.resize(deflateBound(&zs, static_cast<uLong>(piece.size())) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    const std::size_t written = zs.total_out;
    deflateEnd(&zs);
    if (last ? rc != Z_STREAM_END : (rc != Z_OK || zs.avail_in != 0)) return false;
    out.resize(written);
    return true;
}

void put_le32(std::string& out, uLong v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
}

std::mutex& process_mutex() {
    static std::mutex m;
    return m;
}
std::unique_ptr<FeedCache>& process_slot() {
    static std::unique_ptr<FeedCache> c;
    return c;
}

}  // namespace

std::optional<std::string> gzip_once(std::string_view text) {
    // Large answers are built cold more often than they are served: speed first.
    const int level = text.size() <= kBestRatioUpTo ? 6 : 1;
    const unsigned threads =
        text.size() < kParallelFrom ? 1u : std::min(4u, std::max(1u, std::thread::hardware_concurrency()));
    const std::size_t piece = (text.size() + threads - 1) / std::max(1u, threads);
    std::vector<std::string> parts(threads);
    std::vector<uLong> crcs(threads, 0);
    std::vector<std::size_t> sizes(threads, 0);
    std::vector<char> ok(threads, 0);
    auto work = [&](unsigned i) {
        const std::size_t from = std::min(text.size(), i * piece);
        const std::size_t to = std::min(text.size(), from + piece);
        const std::string_view p = text.substr(from, to - from);
        const std::string_view dict =
            from == 0 ? std::string_view() : text.substr(from - std::min(from, kWindow), std::min(from, kWindow));
        ok[i] = deflate_piece(p, dict, i + 1 == threads, level, parts[i]);
        crcs[i] = crc32(0L, reinterpret_cast<const Bytef*>(p.data()), static_cast<uInt>(p.size()));
        sizes[i] = p.size();
    };
    if (threads == 1) {
        work(0);
    } else {
        std::vector<std::thread> pool;
        for (unsigned i = 1; i < threads; ++i) pool.emplace_back(work, i);
        work(0);
        for (auto& t : pool) t.join();
    }
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    uLong crc = 0;
    for (unsigned i = 0; i < threads; ++i) {
        if (!ok[i]) return std::nullopt;
        out += parts[i];
        crc = i == 0 ? crcs[0] : crc32_combine(crc, crcs[i], static_cast<z_off_t>(sizes[i]));
    }
    put_le32(out, crc);
    put_le32(out, static_cast<uLong>(text.size() & 0xFFFFFFFFu));
    return out;
}

FeedCache::FeedCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

AnswerPtr FeedCache::get(const std::string& key, const std::string& signature, const std::function<Built()>& build) {
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end() && it->second.signature == signature) {
            lru_.splice(lru_.begin(), lru_, it->second.lru);
            return it->second.answer;
        }
        if (auto f = flights_.find(key); f != flights_.end() && f->second->signature == signature) {
            auto waiting = f->second;
            landed_.wait(lock, [&] { return waiting->done; });
            if (waiting->error) std::rethrow_exception(waiting->error);
            return waiting->answer;
        }
        flight = std::make_shared<Flight>();
        flight->signature = signature;
        flights_[key] = flight;
        ++builds_;
    }
    AnswerPtr answer;
    std::exception_ptr error;
    std::string built_signature;
    try {
        Built b = build();
        auto a = std::make_shared<Answer>();
        a->json = std::move(b.json);
        a->gzip = gzip_once(a->json).value_or("");
        built_signature = std::move(b.signature);
        answer = std::move(a);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        if (answer) store_locked(key, built_signature, answer);
        if (auto f = flights_.find(key); f != flights_.end() && f->second == flight) flights_.erase(f);
        flight->answer = answer;
        flight->error = error;
        flight->done = true;
    }
    landed_.notify_all();
    if (error) std::rethrow_exception(error);
    return answer;
}

void FeedCache::store_locked(const std::string& key, const std::string& signature, AnswerPtr answer) {
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= it->second.cost;
        lru_.erase(it->second.lru);
        entries_.erase(it);
    }
    const std::size_t cost = answer->bytes() + 2 * key.size() + signature.size() + 128;
    if (cost > capacity_) return;  // answered, never kept
    while (bytes_ + cost > capacity_ && !lru_.empty()) {
        auto victim = entries_.find(lru_.back());
        bytes_ -= victim->second.cost;
        entries_.erase(victim);
        lru_.pop_back();
    }
    lru_.push_front(key);
    entries_[key] = Entry{signature, std::move(answer), lru_.begin(), cost};
    bytes_ += cost;
}

std::size_t FeedCache::bytes() const {
    std::lock_guard lock(mutex_);
    return bytes_;
}

std::size_t FeedCache::entries() const {
    std::lock_guard lock(mutex_);
    return entries_.size();
}

std::size_t FeedCache::builds() const {
    std::lock_guard lock(mutex_);
    return builds_;
}

void FeedCache::clear() {
    std::lock_guard lock(mutex_);
    entries_.clear();
    lru_.clear();
    bytes_ = 0;
    builds_ = 0;
}

std::size_t capacity_from_environment() {
    std::size_t mb = 256;
    if (const char* v = std::getenv("API_DATA_CACHE_MB")) {
        if (auto n = text::parse_int(v); n && *n > 0) mb = static_cast<std::size_t>(*n);
    }
    return mb * 1024 * 1024;
}

FeedCache& process_cache() {
    std::lock_guard lock(process_mutex());
    auto& slot = process_slot();
    if (!slot) slot = std::make_unique<FeedCache>(capacity_from_environment());
    return *slot;
}

void reset_process_cache_for_tests() {
    std::lock_guard lock(process_mutex());
    process_slot() = std::make_unique<FeedCache>(capacity_from_environment());
}

}  // namespace server::floor::feed_cache
