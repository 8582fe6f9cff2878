#include "sync/self_update.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <fstream>
#include <memory>

#include "core/logging_config.hpp"
#include "core/net/http_client.hpp"
#include "core/platform/platform.hpp"
#include "core/platform/process.hpp"
#include "core/text/files.hpp"
#include "core/text/text_utils.hpp"
#include "sync/install.hpp"
#include "sync/update_watcher.hpp"

namespace self_update {

namespace {

auto logger() { return logging_config::get_logger("self_update"); }

bool contains_any(const std::string& s, std::initializer_list<const char*> words) {
    return std::any_of(words.begin(), words.end(), [&](const char* w) { return s.find(w) != std::string::npos; });
}

bool installer_word(const std::string& lower_name) {
    return contains_any(lower_name, {"setup", "instalador", "install"});
}

// The address's file name: its last path segment before any "?" or "#".
std::string url_file_name(const std::string& url) {
    std::string path = url.substr(0, url.find_first_of("?#"));
    const auto cut = path.find_last_of('/');
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) { EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr); }
    void add(std::string_view bytes) { EVP_DigestUpdate(ctx_.get(), bytes.data(), bytes.size()); }
    std::string hex() {
        std::array<unsigned char, EVP_MAX_MD_SIZE> md{};
        unsigned int n = 0;
        EVP_DigestFinal_ex(ctx_.get(), md.data(), &n);
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < n; ++i) {
            out += kDigits[md[i] >> 4];
            out += kDigits[md[i] & 15];
        }
        return out;
    }

private:
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx_;
};

}  // namespace

TempNames temp_names(const update_scripts::ScriptContext& c) {
    const std::string token = update_scripts::update_token(c);
    TempNames n;
    n.download = c.temp_dir / ("qzv_download_" + token + ".bin");
    n.new_exe = c.temp_dir / ("QZV_update_new_" + token + ".exe");
    n.extract_dir = c.temp_dir / ("qzv_update_" + std::to_string(c.now_epoch));
    n.ps1 = c.temp_dir / ("qzv_apply_update_" + token + ".ps1");
    n.bat = c.temp_dir / ("qzv_apply_update_" + token + ".bat");
    return n;
}

Kind detect_kind(std::string_view head, const std::string& url, const std::string& installer_name,
                 bool installer_header) {
    const std::string lower_url = text::lower(url);
    if (head.starts_with("PK") || lower_url.ends_with(".zip")) return Kind::zip;
    if (text::lower(installer_name).ends_with(".exe") || installer_header) return Kind::installer;
    if (installer_word(text::lower(url_file_name(url)))) return Kind::installer;
    return Kind::single;
}

bool download_address_allowed(const std::string& url) { return http_client::https_or_test_loopback(url); }

Downloaded download(const std::string& url, const fs::path& target, const ProgressFn& progress,
                    const DownloadLimits& limits) {
    Downloaded out;
    if (!download_address_allowed(url)) {
        out.error = kHttpsOnlyText;
        return out;
    }
    const auto started = std::chrono::steady_clock::now();
    const auto over_time = [&] { return std::chrono::steady_clock::now() - started >= limits.total; };
    Sha256 digest;
    bool timed_out = false;
    std::int64_t length = -1;
    bool length_read = false;
    http_client::Request req{.method = "GET",
                             .url = url,
                             .headers = {{"User-Agent", kUserAgent}},
                             .download_to = target,
                             .connect_timeout_seconds = limits.operation_seconds,
                             // The whole-call bound only backs up the overall limit tested per piece.
                             .timeout_seconds = std::chrono::duration<double>(limits.total).count() + 5,
                             .read_timeout_seconds = limits.operation_seconds};
    req.buffer_bytes = limits.chunk_bytes;
    req.on_data = [&](std::string_view piece, const http_client::Reply& head) {
        if (over_time()) {
            timed_out = true;
            return false;
        }
        if (head.status != 200) return true;  // an error page is not hashed; the status fails below
        if (!length_read) {
            length_read = true;
            const auto v = head.header("content-length");
            if (v) length = std::strtoll(v->c_str(), nullptr, 10);
        }
        digest.add(piece);
        if (out.head.size() < 4) out.head += piece.substr(0, 4 - out.head.size());
        out.bytes += piece.size();
        if (length > 0 && progress) {
            const double f = std::clamp(static_cast<double>(out.bytes) / static_cast<double>(length), 0.0, 1.0);
            progress(f, static_cast<int>(f * 100));
        }
        return true;
    };
    const http_client::Reply r = http_client::perform(req);
    if (timed_out || (r.failure == http_client::Failure::timeout && over_time())) {
        out.error = kTimeLimitText;
    } else if (!r.error.empty()) {
        out.error = "Falha no download: " + r.error;
    } else if (r.status != 200) {
        out.error = "Falha no download: HTTP " + std::to_string(r.status);
    } else if (out.bytes == 0) {
        out.error = kEmptyText;
    } else {
        out.ok = true;
        out.sha256 = digest.hex();
        const auto marker = r.header("x-desktop-installer");
        out.installer_header = marker && text::lower(text::trim(*marker)) == "inno-setup";
    }
    if (!out.ok) {
        std::error_code ec;
        fs::remove(target, ec);
    }
    return out;
}

std::string file_sha256(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return "";
    Sha256 digest;
    std::vector<char> buf(1 << 17);
    while (in) {
        in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
        digest.add(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
    }
    if (in.bad()) return "";
    return digest.hex();
}

bool matches_published(const fs::path& file, const std::string& expected_sha256) {
    const std::string expected = text::lower(text::trim(expected_sha256));
    if (expected.size() != 64) return false;
    return file_sha256(file) == expected;
}

// ---- extraction ----

namespace {

// An entry name that stays inside the extraction folder: relative, forward
// slashes only, no drive letter, no "." or ".." part.
std::optional<fs::path> safe_entry_path(const std::string& name) {
    if (name.empty() || name.front() == '/' || name.find('\\') != std::string::npos ||
        name.find(':') != std::string::npos || name.find('\0') != std::string::npos)
        return std::nullopt;
    fs::path out;
    std::size_t start = 0;
    while (start <= name.size()) {
        const auto end = std::min(name.find('/', start), name.size());
        const std::string part = name.substr(start, end - start);
        if (part == "..") return std::nullopt;
        if (!part.empty() && part != ".") out /= part;
        start = end + 1;
    }
    if (out.empty()) return std::nullopt;
    return out;
}

struct ZipCloser {
    void operator()(zip_t* z) const { zip_discard(z); }
};

OpResult extract_entries(zip_t* z, const fs::path& target, const ZipLimits& limits) {
    const zip_int64_t count = zip_get_num_entries(z, 0);
    if (count < 0 || static_cast<std::uint64_t>(count) > limits.max_entries)
        return OpResult::failure("ZIP com entradas demais");
    std::uint64_t total = 0;
    std::vector<char> buf(1 << 16);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char* raw = zip_get_name(z, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
        const std::string name = raw ? raw : "";
        const auto rel = safe_entry_path(name);
        if (!rel) return OpResult::failure("ZIP com caminho inválido: " + name);
        zip_uint8_t opsys = 0;
        zip_uint32_t attributes = 0;
        zip_file_get_external_attributes(z, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
        const unsigned mode = (attributes >> 16) & 0xFFFF;
        const bool unix_mode = opsys == ZIP_OPSYS_UNIX && mode != 0;
        if (unix_mode && (mode & S_IFMT) == S_IFLNK) return OpResult::failure("ZIP com link: " + name);
        const fs::path dest = target / *rel;
        std::error_code ec;
        if (name.back() == '/') {
            fs::create_directories(dest, ec);
            if (ec) return OpResult::failure(ec.message());
            continue;
        }
        fs::create_directories(dest.parent_path(), ec);
        if (ec) return OpResult::failure(ec.message());
        std::unique_ptr<zip_file_t, int (*)(zip_file_t*)> in(zip_fopen_index(z, static_cast<zip_uint64_t>(i), 0),
                                                             zip_fclose);
        if (!in) return OpResult::failure("ZIP ilegível: " + name);
        std::ofstream out(dest, std::ios::binary | std::ios::trunc);
        if (!out) return OpResult::failure("Não foi possível gravar " + dest.string());
        for (;;) {
            const zip_int64_t got = zip_fread(in.get(), buf.data(), buf.size());
            if (got < 0) return OpResult::failure("ZIP ilegível: " + name);
            if (got == 0) break;
            // Real bytes, not the sizes the archive claims.
            total += static_cast<std::uint64_t>(got);
            if (total > limits.max_bytes) return OpResult::failure("ZIP maior que o limite");
            out.write(buf.data(), got);
            if (!out) return OpResult::failure("Não foi possível gravar " + dest.string());
        }
        out.close();
        if (unix_mode && (mode & 0111)) {
            fs::permissions(dest, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                            fs::perm_options::add, ec);
        }
    }
    return OpResult::success();
}

}  // namespace

OpResult extract_zip(const fs::path& zip, const fs::path& target, const ZipLimits& limits) {
    int err = 0;
    std::unique_ptr<zip_t, ZipCloser> z(zip_open(zip.string().c_str(), ZIP_RDONLY, &err));
    if (!z) return OpResult::failure("ZIP inválido: não foi possível abrir o arquivo");
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return OpResult::failure(ec.message());
    OpResult r = extract_entries(z.get(), target, limits);
    if (!r) fs::remove_all(target, ec);
    return r;
}

// ---- finding the package ----

namespace {

bool ends_with_exe(const std::string& name) { return text::lower(name).ends_with(".exe"); }

bool is_candidate(const fs::path& dir, const std::string& exe_name) {
    std::error_code ec;
    if (dir.filename() == exe_name) return true;
    if (fs::is_regular_file(dir / exe_name, ec)) return true;
    if (!fs::is_directory(dir / install::kRuntimeFolder, ec)) return false;
    for (const auto& e : fs::directory_iterator(dir, ec))
        if (e.is_regular_file(ec) && ends_with_exe(e.path().filename().string())) return true;
    return false;
}

// Folders from the top down, each level in name order (a stable walk order).
std::vector<fs::path> walk_dirs(const fs::path& root) {
    std::vector<fs::path> out{root};
    for (std::size_t i = 0; i < out.size(); ++i) {
        std::vector<fs::path> kids;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(out[i], ec))
            if (e.is_directory(ec) && !e.is_symlink(ec)) kids.push_back(e.path());
        std::sort(kids.begin(), kids.end());
        out.insert(out.end(), kids.begin(), kids.end());
    }
    return out;
}

std::string stem_of(const std::string& name) {
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

}  // namespace

std::optional<fs::path> _find_extracted_app_dir(const fs::path& root, const std::string& exe_name) {
    std::vector<fs::path> candidates;
    for (const auto& d : walk_dirs(root))
        if (is_candidate(d, exe_name)) candidates.push_back(d);
    if (candidates.empty()) return std::nullopt;
    const std::string wanted = stem_of(exe_name);
    for (const auto& c : candidates)
        if (c.filename() == wanted) return c;
    return candidates.front();
}

std::optional<fs::path> _find_installer_in_dir(const fs::path& root) {
    std::vector<fs::path> exes;
    for (const auto& d : walk_dirs(root)) {
        std::vector<fs::path> files;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(d, ec))
            if (e.is_regular_file(ec) && !e.is_symlink(ec) && ends_with_exe(e.path().filename().string()))
                files.push_back(e.path());
        std::sort(files.begin(), files.end());
        exes.insert(exes.end(), files.begin(), files.end());
    }
    for (const auto& f : exes)
        if (installer_word(text::lower(f.filename().string()))) return f;
    if (exes.size() == 1) return exes.front();
    return std::nullopt;
}

// ---- batch files ----

namespace {

constexpr const char* kQuiet = " >nul 2>&1";
constexpr const char* kInvalidPath = "Caminho inválido para o script de atualização: ";

// A path inside double quotes of a batch line, "%" doubled so that the command
// interpreter reads it back as it is; a quote or a line break cannot be written.
std::optional<std::string> q(const fs::path& p) {
    const std::string s = p.string();
    if (s.find_first_of("\"\r\n") != std::string::npos) return std::nullopt;
    std::string out = "\"";
    for (char ch : s) {
        out += ch;
        if (ch == '%') out += '%';
    }
    return out + "\"";
}

// Collects lines; the first path that cannot be quoted fails the whole text.
class Bat {
public:
    std::string p(const fs::path& path) {
        auto v = q(path);
        if (!v) {
            if (error_.empty()) error_ = kInvalidPath + path.string();
            return "\"\"";
        }
        return *v;
    }
    Bat& line(const std::string& l) {
        text_ += l + "\r\n";
        return *this;
    }
    // About `seconds` s: the first ping answers at once, each further one a second later.
    Bat& wait(int seconds) { return line("ping -n " + std::to_string(seconds + 1) + " 127.0.0.1" + kQuiet); }
    BatText done() const {
        if (!error_.empty()) return {false, "", error_};
        return {true, text_, ""};
    }

private:
    std::string text_;
    std::string error_;
};

}  // namespace

BatText _build_single_exe_bat(const fs::path& exe, const fs::path& new_exe) {
    Bat b;
    b.line("@echo off");
    b.line("chcp 65001" + std::string(kQuiet));
    b.wait(2);
    b.line("copy /Y " + b.p(new_exe) + " " + b.p(exe) + kQuiet);
    b.line("start \"\" " + b.p(exe) + kQuiet);
    b.line("del /F /Q " + b.p(new_exe) + kQuiet);
    b.line(std::string("del /F /Q \"%~f0\"") + kQuiet);
    return b.done();
}

std::vector<std::string> _onedir_sidecar_copy_lines(const fs::path& install_dir, const std::string& exe_name,
                                                    const fs::path& new_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(new_dir, ec)) {
        const std::string name = e.path().filename().string();
        if (!e.is_regular_file(ec) || e.is_symlink(ec) || name == exe_name || name == install::kRuntimeFolder) continue;
        names.push_back(name);
    }
    std::sort(names.begin(), names.end());
    std::vector<std::string> lines;
    for (const auto& n : names) {
        const auto from = q(new_dir / n), to = q(install_dir / n);
        if (from && to) lines.push_back("copy /Y " + *from + " " + *to + kQuiet);
    }
    return lines;
}

BatText _build_onedir_bat(const fs::path& install_dir, const std::string& exe_name, const fs::path& new_dir,
                          const fs::path& extract_dir) {
    Bat b;
    const std::string image = b.p(exe_name);
    const std::string installed = b.p(install_dir / exe_name);
    const std::string runtime = b.p(install_dir / install::kRuntimeFolder);
    const std::string backup = b.p(install_dir / install::kRuntimeBackup);
    const std::string new_runtime = b.p(new_dir / install::kRuntimeFolder);
    const std::string plugins = b.p(install_dir / install::kRuntimeFolder / "platforms" / "*");
    b.line("@echo off");
    b.line("chcp 65001" + std::string(kQuiet));
    b.line("set /a WAIT=0");
    b.line(":app_wait");
    b.line("tasklist /FI \"IMAGENAME eq " + exe_name + "\" /NH 2>nul | find /I " + image + kQuiet);
    b.line("if errorlevel 1 goto app_gone");
    b.line("set /a WAIT+=1");
    b.line("if %WAIT% GEQ 40 goto app_gone");
    b.wait(1);
    b.line("goto app_wait");
    b.line(":app_gone");
    b.line("taskkill /IM " + image + " /F" + kQuiet);
    b.wait(1);
    b.line("if exist " + backup + " rmdir /S /Q " + backup + kQuiet);
    b.line("if exist " + runtime + " move /Y " + runtime + " " + backup + kQuiet);
    b.line("if exist " + new_runtime + " move /Y " + new_runtime + " " + runtime + kQuiet);
    // A runtime without the Qt platform plugins would not start the program:
    // the old one goes back.
    b.line("if exist " + plugins + " goto runtime_ok");
    b.line("rmdir /S /Q " + runtime + kQuiet);
    b.line("if exist " + backup + " move /Y " + backup + " " + runtime + kQuiet);
    b.line("goto finish");
    b.line(":runtime_ok");
    b.line("copy /Y " + b.p(new_dir / exe_name) + " " + installed + kQuiet);
    for (const auto& l : _onedir_sidecar_copy_lines(install_dir, exe_name, new_dir)) b.line(l);
    b.line("rmdir /S /Q " + backup + kQuiet);
    b.line(":finish");
    b.line("rmdir /S /Q " + b.p(new_dir) + kQuiet);
    if (!extract_dir.empty()) b.line("rmdir /S /Q " + b.p(extract_dir) + kQuiet);
    b.line("start \"\" " + installed + kQuiet);
    b.line(std::string("del /F /Q \"%~f0\"") + kQuiet);
    return b.done();
}

// ---- the whole update ----

namespace {

Outcome fail(std::string error) { return {false, std::move(error), false, ""}; }

void remove_quietly(const fs::path& p) {
    std::error_code ec;
    fs::remove_all(p, ec);
}

// Starts a written batch file: "cmd.exe /c", then once more (the shell's open
// call is Windows' own and has no counterpart here).
bool start_batch(const fs::path& bat) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto started = platform::spawn_process({.argv = {"cmd.exe", "/c", bat.string()}});
        if (started.ok) return true;
        logger()->warn("Falha ao iniciar o script de atualização: {}", started.error);
    }
    return false;
}

Outcome write_and_start_batch(const BatText& bat, const fs::path& path) {
    if (!bat.ok) return fail(bat.error);
    if (auto w = files::write_atomic(path, bat.text); !w) return fail(w.message);
    if (!start_batch(path)) return fail(kNoReplacerText);
    return {true, "", false, "batch"};
}

// The installer route: the PowerShell script, else the installer batch.
Outcome start_installer(const fs::path& exe, const fs::path& installer, const fs::path& extract_dir,
                        const TempNames& names, const update_scripts::ScriptContext& c) {
    const auto ps1 = update_scripts::_build_installer_run_ps1(exe, installer, extract_dir, c);
    // PowerShell reads a script without a byte-order mark in the system's code page.
    if (files::write_atomic(names.ps1, "\xEF\xBB\xBF" + ps1.text)) {
        auto started = platform::spawn_process(
            {.argv = {"powershell.exe", "-NoProfile", "-ExecutionPolicy", "Bypass", "-File", names.ps1.string()},
             .env = ps1.env});
        if (started.ok) return {true, "", true, "powershell"};
        logger()->warn("Falha ao iniciar o PowerShell da atualização: {}", started.error);
    }
    const auto bat = update_scripts::_build_installer_run_bat(exe, installer, extract_dir, c);
    if (!bat.ok) return fail(bat.error);
    return write_and_start_batch({true, bat.text, ""}, names.bat);
}

// Moves the download to the new executable's name, checked again there.
Outcome stage_new_exe(const TempNames& names) {
    std::error_code ec;
    fs::rename(names.download, names.new_exe, ec);
    if (ec) return fail(ec.message());
    return {true, "", false, ""};
}

Outcome zip_route(const UpdateRequest& r, const fs::path& exe, const TempNames& names) {
    const std::string exe_name = exe.filename().string();
    remove_quietly(names.extract_dir);
    if (auto x = extract_zip(names.download, names.extract_dir); !x) {
        remove_quietly(names.download);
        return fail(x.message);
    }
    // What runs next comes out of this file: it is checked once more first.
    const bool still_published = matches_published(names.download, r.expected_sha256);
    remove_quietly(names.download);
    if (!still_published) {
        remove_quietly(names.extract_dir);
        return fail(kRefusedText);
    }
    const auto app_dir = _find_extracted_app_dir(names.extract_dir, exe_name);
    if (app_dir) {
        const fs::path watcher = *app_dir / exe_name;
        std::error_code ec;
        if (fs::is_regular_file(watcher, ec)) {
            const install::WatcherArgs args{exe.parent_path(), exe_name, *app_dir, r.context.pid};
            std::vector<std::string> argv{watcher.string()};
            for (auto& a : install::watcher_arguments(args)) argv.push_back(a);
            auto started = platform::spawn_process({.argv = argv, .working_dir = *app_dir});
            if (started.ok) return {true, "", false, "watcher"};
            logger()->warn("Falha ao iniciar o atualizador do pacote: {}", started.error);
        }
        if (!r.windows) return fail(kNoReplacerText);
        return write_and_start_batch(_build_onedir_bat(exe.parent_path(), exe_name, *app_dir, names.extract_dir),
                                     names.bat);
    }
    const auto installer = _find_installer_in_dir(names.extract_dir);
    if (!installer) {
        remove_quietly(names.extract_dir);
        return fail(kZipInvalidText);
    }
    if (!r.windows) {
        remove_quietly(names.extract_dir);
        return fail(kWindowsOnlyText);
    }
    return start_installer(exe, *installer, names.extract_dir, names, r.context);
}

Outcome run_checked(const UpdateRequest& r, const UpdateHooks& hooks) {
    const fs::path exe = r.exe.empty() ? platform::own_executable() : fs::absolute(r.exe);
    const TempNames names = temp_names(r.context);
    const Downloaded d = download(r.url, names.download, hooks.progress, r.limits);
    if (!d.ok) return fail(d.error);
    const std::string expected = text::lower(text::trim(r.expected_sha256));
    if (expected.empty() || d.sha256 != expected) {
        logger()->warn("Atualização recusada: SHA-256 {} difere do publicado", d.sha256);
        remove_quietly(names.download);
        return fail(kRefusedText);
    }
    if (hooks.installing) hooks.installing();
    const Kind kind = detect_kind(d.head, r.url, r.installer_name, d.installer_header);
    if (kind == Kind::zip) return zip_route(r, exe, names);
    if (!r.windows) {
        remove_quietly(names.download);
        return fail(kWindowsOnlyText);
    }
    if (auto s = stage_new_exe(names); !s.ok) return s;
    if (!matches_published(names.new_exe, r.expected_sha256)) {
        remove_quietly(names.new_exe);
        return fail(kRefusedText);
    }
    if (kind == Kind::installer) return start_installer(exe, names.new_exe, {}, names, r.context);
    return write_and_start_batch(_build_single_exe_bat(exe, names.new_exe), names.bat);
}

}  // namespace

Outcome run_update(const UpdateRequest& request, const UpdateHooks& hooks) {
    try {
        Outcome out = run_checked(request, hooks);
        if (!out.ok) logger()->warn("Atualização falhou: {}", out.error);
        else logger()->info("Atualização entregue ao substituto ({})", out.route);
        return out;
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

}  // namespace self_update
