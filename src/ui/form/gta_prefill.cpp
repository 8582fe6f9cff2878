// GTA prefill intake: the one-second poll, the start-up clean, the slow loop
// with the remote record buffer, and filling the entry form.

#include "ui/form/gta_prefill.hpp"

#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <exception>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <unordered_set>

#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/text/text_utils.hpp"
#include "core/utils.hpp"
#include "store/database.hpp"
#include "sync/cloud_link.hpp"
#include "sync/remote_config.hpp"
#include "ui/form/ui_ops_gta.hpp"
#include "ui/grid/ui_ops_treeview.hpp"
#include "ui/main_window.hpp"
#include "ui/options/fm_especies.hpp"

namespace ui {

namespace fs = std::filesystem;

namespace {

// Counted from the end of a tick, not from the end of the request it starts. A request may last 5
// seconds, so several ticks can pass while one thread is still waiting; those ticks start nothing.
constexpr int POLL_MS = 1000;
constexpr int SLOW_LOOP_MS = 2000;
constexpr double POLL_RETRIEVE_TIMEOUT_S = 5.0;
constexpr double CHECK_RETRIEVE_TIMEOUT_S = 10.0;
constexpr double ACK_TIMEOUT_S = 5.0;
constexpr double CLEAN_ACK_TIMEOUT_S = 10.0;
constexpr double BUFFER_TIMEOUT_S = 10.0;
// Taken off the start-up time, not the current time, so the cutoff stays put for the whole
// session. With a start at 14:00 it is 08:00: a payload imported at 07:59 is dropped, one from
// 08:00 is kept, even late in the evening.
constexpr auto STALE_AFTER = std::chrono::hours(6);

auto log() { return logging_config::get_logger("gta_prefill"); }

// What the poll threads and the slow loop share; kept alive by the threads
// themselves, so a thread that outlives the window touches nothing of it.
struct Shared {
    // Set on the UI thread before a worker starts and cleared by that worker as its last act. If
    // the thread can't start, the UI thread must clear it, or that loop would do no more work.
    std::atomic<bool> poll_running{false};
    std::atomic<bool> check_running{false};
    // One question to the hosted slot at a time, whichever loop asks: the slot
    // is emptied by the first answer, so a second caller waiting would get nothing.
    std::atomic<bool> retrieve_running{false};
};

// Per-window state read on the UI thread. Workers take a copy of the shared pointer and never see
// last_applied_key, which therefore needs no lock.
struct PrefillState {
    std::shared_ptr<Shared> shared = std::make_shared<Shared>();
    std::string last_applied_key;  // signature + import time of the last payload applied
};

// Drops trailing slashes because the callers append paths that begin with one. An empty result
// means no server is set, and both request helpers then return without a call.
std::string base_url() {
    std::string base = text::trim(database::values().SERVER_URL);
    while (!base.empty() && base.back() == '/') base.pop_back();
    return base;
}

http_client::Headers api_headers() {
    http_client::Headers out;
    for (auto& [k, v] : _get_local_api_headers()) out.emplace_back(k, v);
    return out;
}

// Builds the query suffix, or nothing when there is no company id, so it can be appended to a path
// unconditionally. An id of " ab1 " gives "?company_id=AB1".
std::string company_query() {
    const std::string id = text::upper(text::trim(db_server_sync::_get_local_company_id()));
    if (id.empty()) return "";
    return "?company_id=" + text::url_quote(id);
}

// Gate for handing a payload to the UI thread. A hand-off file without a GTA number counts as
// nothing found, so the poll goes on to ask the hosted slot.
bool has_gta(const Json& payload) {
    return payload.is_object() && !text::trim(json_utils::get_text(payload, "gta")).empty();
}

// The hosted slot's pending payload, or an empty object (every failure too).
Json retrieve_remote(double timeout_s) {
    const std::string base = base_url();
    if (base.empty()) return Json::object();
    // A throwing request becomes an empty object here, so read_roads goes on to clear
    // retrieve_running instead of leaving it set.
    try {
        auto r = http_client::get(base + "/api/gta/prefill/retrieve" + company_query(), api_headers(), timeout_s);
        if (!r.error.empty() || r.status != 200) return Json::object();
        if (text::trim(r.body).empty()) return Json::object();
        auto j = r.json();
        return j && j->is_object() ? *j : Json::object();
    } catch (...) {
        return Json::object();
    }
}

// Sends once and ignores the outcome: a failed acknowledgement is neither retried nor reported. An
// empty gta goes out as it is, which the start-up clean relies on.
void post_ack(const std::string& gta, double timeout_s) {
    const std::string base = base_url();
    if (base.empty()) return;
    try {
        http_client::post_json(base + "/api/gta/prefill/ack" + company_query(), Json{{"gta", gta}}, api_headers(),
                               timeout_s);
    } catch (...) {}
}

// A name for the hand-off file that no other reader of this or another process uses.
fs::path claim_name(const fs::path& file) {
    // The process id keeps two processes apart and the counter keeps two threads apart. Process
    // 4321 gets names ending in ".lendo.4321_1", then ".lendo.4321_2".
    static std::atomic<unsigned> seq{0};
    return fs::path(file.string() + ".lendo." + std::to_string(::getpid()) + "_" + std::to_string(++seq));
}

// Blocks for up to 200 ms, two pauses of 100 ms between three attempts. A file that is already
// gone counts as removed. The warning names `shown`, the original file, rather than the temporary
// name being deleted.
void remove_with_retries(const fs::path& p, const fs::path& shown) {
    for (int attempt = 1; attempt <= 3; ++attempt) {
        std::error_code ec;
        fs::remove(p, ec);
        if (!ec && !fs::exists(p, ec)) return;
        if (attempt < 3) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log()->warn("Aviso: não foi possível remover {} após 3 tentativas", shown.string());
}

// Runs fn on a worker thread; on the calling thread when no thread can start.
void run_detached(std::function<void()> fn) {
    try {
        // fn is copied into the thread, not moved, so it is still whole for the direct call below
        // when the thread can't be created.
        std::thread(fn).detach();
    } catch (...) {
        fn();
    }
}

// "YYYY-MM-DD[T ]HH:MM[:SS[.ffffff]][offset]" as local time, the offset simply dropped.
std::optional<std::time_t> parse_iso_local(const std::string& text) {
    int y, mo, d, h = 0, mi = 0, s = 0;
    char sep = 0;
    int n = 0;
    // n counts the characters consumed, which enforces zero padding: "2024-5-3" parses as three
    // numbers but stops at 8, not 10, and is refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2d%n", &y, &mo, &d, &n) != 3 || n != 10) return std::nullopt;
    std::string rest = text.substr(10);
    if (!rest.empty()) {
        sep = rest[0];
        if (sep != 'T' && sep != ' ') return std::nullopt;
        int m = 0;
        if (std::sscanf(rest.c_str() + 1, "%2d:%2d%n", &h, &mi, &m) != 2 || m != 5) return std::nullopt;
        rest = rest.substr(1 + 5);
        // A lone ":5" is too short to enter here and is refused by the check on the leftover text
        // further down.
        if (rest.size() >= 3 && rest[0] == ':') {
            int k = 0;
            if (std::sscanf(rest.c_str() + 1, "%2d%n", &s, &k) != 1 || k != 2) return std::nullopt;
            rest = rest.substr(3);
            // Fractions are checked for at least one digit and then discarded, as the result has
            // whole seconds only. "10.250" gives 10 and "10." is refused.
            if (!rest.empty() && (rest[0] == '.' || rest[0] == ',')) {
                size_t i = 1;
                while (i < rest.size() && std::isdigit(static_cast<unsigned char>(rest[i]))) ++i;
                if (i == 1) return std::nullopt;
                rest = rest.substr(i);
            }
        }
        // What is left may be nothing, "Z" or text starting with a sign, whose digits are not
        // examined. "2024-05-03T14:20:10-03:00" is thus read as 14:20:10 on this machine's clock,
        // with no shift.
        if (!rest.empty() && rest != "Z" && rest[0] != '+' && rest[0] != '-') return std::nullopt;
    }
    // The day is checked against 31 whatever the month; mktime then carries an excess over, so
    // February 30 becomes a day in early March. Second 60 is let through for leap seconds.
    if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || s > 60) return std::nullopt;
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    // A negative value makes mktime work out for itself whether daylight saving applied on that
    // date.
    tm.tm_isdst = -1;
    const std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1)) return std::nullopt;
    return t;
}

// Does nothing for a null widget or one of another type, since qobject_cast then gives null in
// every branch.
void set_field(QWidget* widget, const std::string& value) {
    const QString v = QString::fromStdString(value);
    if (auto* line = qobject_cast<QLineEdit*>(widget)) {
        line->setText(v);
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) {
        plain->setPlainText(v);
    } else if (auto* rich = qobject_cast<QTextEdit*>(widget)) {
        // Plain text on purpose: setText could take a value that looks like markup for HTML.
        rich->setPlainText(v);
    }
}

// Counterpart of set_field. Another widget type reads as empty, so the brand check in
// _apply_remote_gta_prefill treats it as not filled in.
std::string field_text(QWidget* widget) {
    if (auto* line = qobject_cast<QLineEdit*>(widget)) return line->text().toStdString();
    if (auto* plain = qobject_cast<QPlainTextEdit*>(widget)) return plain->toPlainText().toStdString();
    if (auto* rich = qobject_cast<QTextEdit*>(widget)) return rich->toPlainText().toStdString();
    return "";
}

// The worker half of both loops: the hand-off file, then (poll: only when the
// file gave nothing) the hosted slot. A payload goes to the UI thread.
void read_roads(Shared& shared, UiTimers::Poster post, MainWindow* w, bool always_remote, double timeout_s) {
    // Reading consumes the file, so from here on the payload exists only in this variable until it
    // is posted.
    Json local = _pop_local_gta_prefill();
    const bool local_found = has_gta(local);
    if (local_found) post([w, local] { _apply_remote_gta_prefill(*w, local); });
    if (local_found && !always_remote) return;
    // The loop that loses this race leaves without asking and tries again on a later pass. The
    // flag is separate from poll_running and check_running because the two loops may run at the
    // same moment.
    if (shared.retrieve_running.exchange(true)) return;
    Json remote = retrieve_remote(timeout_s);
    shared.retrieve_running = false;
    if (has_gta(remote)) post([w, remote] { _apply_remote_gta_prefill(*w, remote); });
}

void poll_tick(MainWindow& w) {
    // The timer that called this has fired, so its id no longer stands for anything to cancel.
    w._gta_prefill_poll_after_id = 0;
    // Returning before the re-arm at the end is what stops the poll once the owner is gone.
    if (!w.timers.owner_alive()) return;
    auto shared = w.feature_state<PrefillState>().shared;
    // One poll thread at a time: a slow hosted server costs a skipped tick, not a
    // pile of threads waiting on it.
    if (!shared->poll_running.exchange(true)) {
        try {
            std::thread([shared, post = w.timers.poster(), wp = &w] {
                try {
                    read_roads(*shared, post, wp, false, POLL_RETRIEVE_TIMEOUT_S);
                } catch (...) {}
                // Reached after a failure too, because the inner catch swallows it; otherwise each
                // later tick would be skipped.
                shared->poll_running = false;
            }).detach();
        } catch (...) {
            shared->poll_running = false;
        }
    }
    // Re-armed whether or not a thread was started. The id is kept so that
    // _schedule_gta_prefill_poll can cancel this chain.
    w._gta_prefill_poll_after_id = w.timers.after(POLL_MS, [&w] { poll_tick(w); });
}

// Merges the buffer of both species (worker thread).
void pull_buffer() {
    const auto server = remote_config::read_manual_server();
    if (!remote_config::is_server_provider(server.provider) || server.base.empty()) return;
    for (const char* especie : {"Bovino", "Suíno"}) {
        // The try sits inside the loop so that a failure for one species still leaves the other
        // its turn.
        try {
            auto r = http_client::get(server.base + "/api/buffer/retrieve?species=" + text::url_quote(especie), {},
                                      BUFFER_TIMEOUT_S);
            if (!r.error.empty() || r.status != 200) continue;
            auto body = r.json();
            if (!body || !body->is_array() || body->empty()) continue;
            auto path = database::get_csv_path(especie);
            if (!path || path->empty()) continue;
            merge_buffer_records(*path, *body);
        } catch (...) {}
    }
}

// Waits for the worker by looking at its flag from the UI thread, without blocking. For a worker
// that takes 3.5 s, the looks come at about 2, 3 and 4 s, and the next pass starts at about 6 s.
void reschedule_when_done(MainWindow& w) {
    auto shared = w.feature_state<PrefillState>().shared;
    if (!shared->check_running) {
        w.timers.after(SLOW_LOOP_MS, [&w] { check_remote_buffer(w); });
    } else {
        w.timers.after(1000, [&w] { reschedule_when_done(w); });
    }
}

double now_epoch() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

}  // namespace

fs::path gta_prefill_file() { return utils::get_app_path() / GTA_PREFILL_FILE_NAME; }

// With no token, or when reading it throws, the map is empty and the requests go out without the
// header.
std::map<std::string, std::string> _get_local_api_headers() {
    try {
        const std::string token = text::trim(db_server_sync::_get_local_api_token());
        if (token.empty()) return {};
        return {{"X-API-Token", token}};
    } catch (...) {
        return {};
    }
}

Json _pop_local_gta_prefill() {
    const fs::path file = gta_prefill_file();
    std::error_code ec;
    if (!fs::exists(file, ec)) return Json::object();
    // The rename is the claim: of two readers, only one gets the file.
    const fs::path mine = claim_name(file);
    fs::rename(file, mine, ec);
    // Another reader got there first, or the rename failed for some other reason. In the second
    // case the file keeps its name and the next pass tries again.
    if (ec) return Json::object();
    auto text = json_utils::read_text(mine);
    std::optional<Json> value;
    // Three outcomes: a blank file becomes an empty object and is simply removed, JSON text
    // becomes its value, and an unreadable file or broken JSON leaves value unset and is set aside
    // below.
    if (text) value = text::trim(*text).empty() ? std::optional<Json>(Json::object()) : json_utils::parse(*text);
    if (!value) {
        // Set aside once, so it is neither read again every second nor lost.
        const fs::path invalid(file.string() + GTA_PREFILL_INVALID_SUFFIX);
        fs::rename(mine, invalid, ec);
        // When it can't be set aside, the claimed copy is deleted so that files with temporary
        // names don't pile up in the program folder.
        if (ec) remove_with_retries(mine, file);
        log()->warn("Prefill da GTA inválido guardado em {}", invalid.string());
        return Json::object();
    }
    remove_with_retries(mine, file);
    // Valid JSON that is not an object, such as a list, is dropped here; its file has already been
    // removed.
    return value->is_object() ? *value : Json::object();
}

std::string _gta_prefill_signature(const Json& payload) {
    if (!payload.is_object()) return "";
    // Only the number is upper-cased. " 12ab" with source "x" gives "12AB|x"; the number alone
    // gives "12AB|", cut to "12AB"; with neither, the lone bar is cut and the result is empty.
    std::string sig = text::upper(text::trim(json_utils::get_text(payload, "gta"))) + "|" +
                      text::trim(json_utils::get_text(payload, "source_url"));
    while (!sig.empty() && sig.front() == '|') sig.erase(0, 1);
    while (!sig.empty() && sig.back() == '|') sig.pop_back();
    return sig;
}

// The reason goes to the log as it is, and an empty string means apply. The import date must be
// present, but one that parse_iso_local can't read does not block the payload.
std::string _gta_prefill_skip_reason(const MainWindow& w, const Json& payload) {
    if (_gta_prefill_signature(payload).empty()) return "sem número nem origem";
    const std::string importado = text::trim(json_utils::get_text(payload, "importado_em"));
    if (importado.empty()) return "sem data de importação";
    if (auto t = parse_iso_local(importado)) {
        const auto limite = std::chrono::system_clock::to_time_t(w._startup_time - STALE_AFTER);
        if (*t < limite) return "importado antes da abertura do programa";
    }
    return "";
}

bool _should_skip_gta_prefill(const MainWindow& w, const Json& payload) {
    return !_gta_prefill_skip_reason(w, payload).empty();
}

void _ack_remote_gta_prefill(const Json& payload) {
    const std::string gta = text::trim(json_utils::get_text(payload, "gta"));
    // Stops here because an acknowledgement with an empty number is the message of the start-up
    // clean, not of a single payload.
    if (gta.empty()) return;
    post_ack(gta, ACK_TIMEOUT_S);
}

void _apply_remote_gta_prefill(MainWindow& w, const Json& original) {
    try {
        if (!original.is_object() || original.empty()) return;
        const Json payload = original;
        const std::string gta = text::trim(json_utils::get_text(payload, "gta"));
        // Holds its own copy of the payload and runs on another thread, so the form doesn't wait
        // for the server and nothing refers to the caller's object.
        auto ack = [payload] { run_detached([payload] { _ack_remote_gta_prefill(payload); }); };
        if (const std::string reason = _gta_prefill_skip_reason(w, payload); !reason.empty()) {
            log()->info("Prefill da GTA ignorado: {} ({})", gta, reason);
            return;
        }
        auto& state = w.feature_state<PrefillState>();
        // The import time is part of the key, so the same GTA sent again with a newer time fills
        // the form again, while the same payload arriving by the second road does not.
        const std::string key =
            _gta_prefill_signature(payload) + "\x1f" + text::trim(json_utils::get_text(payload, "importado_em"));
        if (key == state.last_applied_key) {
            log()->info("Prefill da GTA ignorado: {} ({})", gta, "já aplicado");
            return;
        }
        // Recorded before the form is touched, so a copy arriving later is dropped even if filling
        // stops half-way with an exception.
        state.last_applied_key = key;
        w._last_gta_prefill_applied_sig = _gta_prefill_signature(payload);

        const std::string especie = text::trim(json_utils::get_text(payload, "especie"));
        if (!especie.empty()) {
            const std::string exibida = _get_species_with_icon(w, especie);
            w.especie_selecionada_var.set(exibida);
            on_especie_change(w, exibida);
        }
        // Apart from "ferro", a value that comes out empty is written as well and clears the
        // field, so nothing from an earlier entry mixes with the new payload. Fields the form
        // doesn't have are passed over.
        for (const char* campo : {"ferro", "gta", "fazenda", "prop_origem", "prop_destino", "municipio"}) {
            QWidget* widget = w.campos_entrada_lote.get(campo);
            if (!widget) continue;
            const std::string valor = text::upper(text::trim(json_utils::get_text(payload, campo)));
            if (std::string_view(campo) == "ferro") {
                // A brand already typed stays.
                if (!text::trim(field_text(widget)).empty() || valor.empty()) continue;
            }
            set_field(widget, valor);
        }
        if (QWidget* ferro = w.campos_entrada_lote.get("ferro")) ferro->setFocus(Qt::OtherFocusReason);
        _schedule_autofill_from_gta_ui(w);
        // Comes last, so a payload that was skipped, or whose filling threw, is not acknowledged
        // from here. It is sent for both roads, the hand-off file included.
        ack();
    } catch (const std::exception& e) {
        log()->warn("Erro ao aplicar prefill remoto da GTA: {}", e.what());
    }
}

void _schedule_gta_prefill_poll(MainWindow& w) {
    if (!w.timers.owner_alive()) return;
    // Cancelling first keeps a single chain of ticks when this is called again while one is
    // pending.
    w.timers.cancel(w._gta_prefill_poll_after_id);
    w._gta_prefill_poll_after_id = w.timers.after(POLL_MS, [&w] { poll_tick(w); });
}

// Clears both roads: the local file is deleted and the hosted server gets an acknowledgement with
// an empty number. It uses nothing of the window, and failures are dropped.
void _clean_render_prefill(MainWindow&) {
    try {
        std::error_code ec;
        fs::remove(gta_prefill_file(), ec);
        post_ack("", CLEAN_ACK_TIMEOUT_S);
    } catch (...) {}
}

void pull_render_curral(MainWindow& w) { check_remote_buffer(w); }

void check_remote_buffer(MainWindow& w) {
    if (!w.timers.owner_alive()) return;
    auto shared = w.feature_state<PrefillState>().shared;
    // Takes the flag and tests it in one step. If an earlier pass still holds it, this call only
    // arms another try in two seconds.
    if (shared->check_running.exchange(true)) {
        w.timers.after(SLOW_LOOP_MS, [&w] { check_remote_buffer(w); });
        return;
    }
    // A record was just deleted: a pull now could bring it back from the buffer.
    if (w._render_pull_cooldown_until > now_epoch()) {
        // The flag was taken above and no worker will clear it on this path, so it must be
        // released here or each later pass would find it set. The pause also holds back this
        // loop's prefill read; the one-second poll goes on.
        shared->check_running = false;
        w.timers.after(SLOW_LOOP_MS, [&w] { check_remote_buffer(w); });
        return;
    }
    try {
        std::thread([shared, post = w.timers.poster(), wp = &w] {
            try {
                read_roads(*shared, post, wp, true, CHECK_RETRIEVE_TIMEOUT_S);
            } catch (...) {}
            // A separate try, so that a failed prefill read doesn't cost the record buffer its
            // turn.
            try {
                pull_buffer();
            } catch (...) {}
            shared->check_running = false;
        }).detach();
        w.timers.after(SLOW_LOOP_MS, [&w] { reschedule_when_done(w); });
    } catch (const std::exception& e) {
        log()->warn("Erro ao iniciar check buffer: {}", e.what());
        shared->check_running = false;
        w.timers.after(SLOW_LOOP_MS, [&w] { check_remote_buffer(w); });
    }
}

long merge_buffer_records(const fs::path& file, const Json& records) {
    if (!records.is_array()) return 0;
    const auto& colunas = database::COLUNAS_CSV();
    // Held from the read to the write. Rows saved by another holder of the lock in between would
    // otherwise be overwritten by this older copy.
    auto hold = database::csv_lock();
    TextTable local(colunas);
    std::error_code ec;
    if (fs::exists(file, ec)) {
        auto read = database::safe_read_csv(file);
        if (read) local = std::move(read.table);
        for (const auto& c : colunas) local.add_column(c);
    }
    // A reference into local, so it is taken only after the table has been replaced and its
    // columns completed.
    const auto& cols = local.columns();
    // The separator after each cell keeps neighbours apart: "ab","c" and "a","bc" would otherwise
    // give the same key.
    auto key_of_local = [&](std::size_t r) {
        std::string k;
        for (std::size_t c = 0; c < cols.size(); ++c) {
            k += local.cell(r, c).view();
            k += '\x1f';
        }
        return k;
    };
    std::unordered_set<std::string> seen;
    for (std::size_t r = 0; r < local.row_count(); ++r) seen.insert(key_of_local(r));

    long added = 0;
    std::size_t taken = 0;
    for (const Json& rec : records) {
        // Counts each record looked at, including duplicates and entries that are not objects. The
        // loop ends when it meets record 5001.
        if (taken++ >= BUFFER_ROWS_PER_PASS) break;
        if (!rec.is_object()) continue;
        TextTable::Row row(cols.size());
        std::string k;
        for (std::size_t c = 0; c < cols.size(); ++c) {
            auto it = rec.find(cols[c]);
            // Only the record columns come from the buffer; the file's own extra
            // columns stay empty in received rows.
            const bool known = std::find(colunas.begin(), colunas.end(), cols[c]) != colunas.end();
            row[c] = (known && it != rec.end()) ? database::cell_text(*it) : std::string();
            // Must follow the column order and separator of key_of_local, or received rows would
            // never match local ones.
            k += row[c];
            k += '\x1f';
        }
        if (!seen.insert(k).second) continue;
        local.add_row(row);
        ++added;
    }
    // With nothing new the file is not rewritten, which is the common case for a loop that repeats
    // every few seconds.
    if (added == 0) return 0;
    const OpResult written = database::safe_to_csv(local, file);
    return written ? added : -1;
}

}  // namespace ui
