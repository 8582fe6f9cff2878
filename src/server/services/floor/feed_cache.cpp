/*
 * Turns JSON texts into gzip and keeps finished answers in memory, bounded by bytes. A request
 * enters through get, which serves the stored entry, waits for a build of the same key and
 * signature, or builds with the mutex released and then stores the result. While a text is being
 * built, grow may hand whole pieces to worker threads; finish compresses the rest, joins the
 * pieces in text order and combines their checksums. One mutex guards the entries, the order of
 * use, the flights and the counters, and the entry map and the order list must change together.
 */
#include "server/services/floor/feed_cache.hpp"

#include <zlib.h>

#include <algorithm>
#include <cstdlib>
#include <future>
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
    // Negative window bits give raw deflate, without header or checksum, so that pieces can be
    // joined by plain appending.
    if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // Matches may reach back into the previous piece. A reader needs no dictionary, because it has
    // just decompressed those same bytes.
    if (!dictionary.empty() && deflateSetDictionary(&zs, reinterpret_cast<const Bytef*>(dictionary.data()),
                                                    static_cast<uInt>(dictionary.size())) != Z_OK) {
        deflateEnd(&zs);
        return false;
    }
    // A single deflate call has to fit all its output, so the bound gets some extra room for the
    // flush marker.
    out.resize(deflateBound(&zs, static_cast<uLong>(piece.size())) + 64);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
    zs.avail_in = static_cast<uInt>(piece.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&zs, last ? Z_FINISH : Z_SYNC_FLUSH);
    const std::size_t written = zs.total_out;
    deflateEnd(&zs);
    // The last piece must reach the end of the stream; an earlier one must have taken all its
    // input.
    if (last ? rc != Z_STREAM_END : (rc != Z_OK || zs.avail_in != 0)) return false;
    out.resize(written);
    return true;
}

// The gzip trailer is little-endian on every host: 0x01020304 is written as 04 03 02 01.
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

// Lives on the heap because its worker writes through a raw pointer while the vector holding the
// pieces may grow and move.
struct GzipStream::Piece {
    std::future<bool> done;
    std::string out;
    uLong crc = 0;
    std::size_t size = 0;
};

GzipStream::GzipStream() = default;

// Members die in reverse order, so a piece's output would be gone before its future waited for the
// worker; hence the explicit wait.
GzipStream::~GzipStream() {
    for (auto& p : pieces_)
        if (p->done.valid()) p->done.wait();
}

void GzipStream::hand_over(std::string_view text, std::size_t from, std::size_t to) {
    auto piece = std::make_unique<Piece>();
    // The first piece has nothing before it and gets no dictionary; one starting at 2 MiB gets the
    // 32 KiB before it.
    const std::size_t dict = std::min(from, kWindow);
    // The piece's own copy: its dictionary, then its bytes.
    std::string bytes(text.substr(from - dict, to - from + dict));
    piece->size = to - from;
    Piece* p = piece.get();
    p->done = std::async(std::launch::async, [p, bytes = std::move(bytes), dict] {
        const std::string_view all(bytes);
        const std::string_view body = all.substr(dict);
        // The checksum covers the body only, as the dictionary's bytes were already counted in the
        // previous piece.
        p->crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
        return deflate_piece(body, all.substr(0, dict), false, 1, p->out);
    });
    pieces_.push_back(std::move(piece));
}

void GzipStream::grow(std::string_view text) {
    // A 5 MiB text hands over two 2 MiB pieces and leaves 1 MiB. Bytes already handed over must
    // not change afterwards.
    while (text.size() >= handed_ + kPiece) {
        hand_over(text, handed_, handed_ + kPiece);
        handed_ += kPiece;
    }
}

std::optional<std::string> GzipStream::finish(std::string_view text) {
    // Large answers are built cold more often than they are served: speed
    // first; small ones are polled again and again: the best ratio.
    const int level = pieces_.empty() && text.size() <= kBestRatioUpTo ? 6 : 1;
    // The strict comparison leaves a text of exactly 4 MiB with 2 MiB for this thread. Texts of up
    // to one piece are not split.
    if (text.size() >= kParallelFrom) {
        // Keep the last piece for this thread.
        while (text.size() > handed_ + kPiece) {
            hand_over(text, handed_, handed_ + kPiece);
            handed_ += kPiece;
        }
    }
    const std::string_view last = text.substr(handed_);
    const std::size_t dict = std::min(handed_, kWindow);
    std::string tail;
    const bool tail_ok = deflate_piece(last, text.substr(handed_ - dict, dict), true, level, tail);
    const uLong tail_crc = crc32(0L, reinterpret_cast<const Bytef*>(last.data()), static_cast<uInt>(last.size()));

    // The length is given because the header holds zero bytes, which would end a C string early.
    std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03", 10);
    uLong crc = crc32(0L, Z_NULL, 0);
    bool ok = tail_ok;
    for (auto& p : pieces_) {
        // get() stands before "&& ok" so that every worker is waited for, even after a failure.
        ok = p->done.get() && ok;
        out += p->out;
        // Combining needs the uncompressed length of the appended part, and the pieces in text
        // order.
        crc = crc32_combine(crc, p->crc, static_cast<z_off_t>(p->size));
    }
    pieces_.clear();
    if (!ok) return std::nullopt;
    out += tail;
    crc = crc32_combine(crc, tail_crc, static_cast<z_off_t>(last.size()));
    put_le32(out, crc);
    put_le32(out, static_cast<uLong>(text.size() & 0xFFFFFFFFu));
    return out;
}

std::optional<std::string> gzip_once(std::string_view text) {
    GzipStream stream;
    return stream.finish(text);
}

FeedCache::FeedCache(std::size_t capacity_bytes) : capacity_(capacity_bytes) {}

AnswerPtr FeedCache::get(const std::string& key, const std::string& signature, const std::function<Built()>& build) {
    std::shared_ptr<Flight> flight;
    {
        std::unique_lock lock(mutex_);
        if (auto it = entries_.find(key); it != entries_.end() && it->second.signature == signature) {
            // Splicing moves the list node without invalidating the iterator kept in the entry.
            lru_.splice(lru_.begin(), lru_, it->second.lru);
            return it->second.answer;
        }
        if (auto f = flights_.find(key); f != flights_.end() && f->second->signature == signature) {
            auto waiting = f->second;
            // All flights share one condition variable, so a wake-up may concern another key; the
            // predicate checks this one.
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
        a->gzip = (b.gzip ? b.gzip->finish(a->json) : gzip_once(a->json)).value_or("");
        built_signature = std::move(b.signature);
        answer = std::move(a);
    } catch (...) {
        error = std::current_exception();
    }
    {
        std::lock_guard lock(mutex_);
        // Stored under the signature the build read, which may differ from the one asked for if
        // files changed meanwhile.
        if (answer) store_locked(key, built_signature, answer);
        // A miss with another signature may have replaced this flight in the map; that newer one
        // must stay.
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
    // The old entry goes first, so its cost is not counted beside the new one, even when the new
    // answer is too large to keep.
    if (auto it = entries_.find(key); it != entries_.end()) {
        bytes_ -= it->second.cost;
        lru_.erase(it->second.lru);
        entries_.erase(it);
    }
    // The key counts twice, for the map and the list; 128 is a flat allowance for the rest.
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
    // Flights are left alone: a build under way still finishes, wakes its waiters and stores its
    // answer.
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
    // This destroys the old cache, so no reference from process_cache may still be in use.
    std::lock_guard lock(process_mutex());
    process_slot() = std::make_unique<FeedCache>(capacity_from_environment());
}

}  // namespace server::floor::feed_cache
