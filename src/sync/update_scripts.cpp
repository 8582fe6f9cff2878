/*
 * Builds the text of two scripts, one PowerShell and one batch, that update an installed program:
 * wait for the old process, copy the user's files aside, uninstall, install, copy the files back,
 * reopen and clean up. Both builders get their paths from derive, so they agree on names. The
 * PowerShell text is constant and reads its values from the environment; the batch text is put
 * together line by line with the values written in. Uninstalling depends on a finished backup, and
 * the backup is dropped only after a restore and a confirmed installation. The code here only
 * returns text and starts nothing.
 */
#include "sync/update_scripts.hpp"

#include <chrono>
#include <string_view>

#include "core/text/text_utils.hpp"

#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

namespace update_scripts {

namespace {

// The scripts run on Windows, but their paths are built here as text so that
// they come out the same wherever they are built: a folder and a name are split
// at the last "\" or "/", and joined with the separator the folder already uses.
std::string folder_of(const std::string& path) {
    // "C:\App\x.exe" gives "C:\App"; a bare name gives "", which join later turns back into a bare
    // name.
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? std::string() : path.substr(0, cut);
}

std::string name_of(const std::string& path) {
    // A path that ends in a separator has an empty name, so callers trim the end first when they
    // mean a folder.
    const auto cut = path.find_last_of("\\/");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string stem_of(const std::string& name) {
    // Only the last extension goes: "setup.v2.exe" becomes "setup.v2". A dot in first place
    // belongs to the name, so ".cfg" stays whole.
    const auto dot = name.rfind('.');
    return dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
}

std::string join(const std::string& folder, const std::string& name) {
    if (folder.empty()) return name;
    // "/" is used only for a folder that has "/" and no "\". So "/tmp" joins as "/tmp/a", while
    // "C:\Temp" and a plain "C:" both get "\".
    const char sep = folder.find('\\') != std::string::npos || folder.find('/') == std::string::npos ? '\\' : '/';
    if (folder.back() == '\\' || folder.back() == '/') return folder + name;
    return folder + sep + name;
}

// A path compared the way Windows does: one separator, any case, no trailing separator.
std::string comparable(std::string p) {
    // "C:/Temp/" and "c:\TEMP" both come out as "c:\temp". The size test in the trimming loop
    // keeps a lone "\" from shrinking to an empty string.
    for (char& c : p)
        if (c == '/') c = '\\';
    while (p.size() > 1 && p.back() == '\\') p.pop_back();
    return text::lower(p);
}

// The values both scripts work with, as unescaped text. The batch builder must still pass them
// through bat_text or q; `extract` is empty when the folder may not be removed.
struct Derived {
    std::string exe, installer, install_dir, exe_name, installed_exe, unins, log, token, backup, extract;
};

Derived derive(const fs::path& exe_path, const fs::path& installer_path, const fs::path& extract_dir,
               const ScriptContext& c) {
    Derived d;
    d.exe = exe_path.string();
    d.installer = installer_path.string();
    d.install_dir = folder_of(d.exe);
    d.exe_name = name_of(d.exe);
    // The new version is expected under the old one's folder and file name; this path is tested
    // after the install and then started.
    d.installed_exe = join(d.install_dir, d.exe_name);
    d.unins = join(d.install_dir, "unins000.exe");
    const std::string temp = c.temp_dir.string();
    // With process id 4321 the log is "qzv_update_4321.log" in the temporary folder.
    d.log = join(temp, "qzv_update_" + std::to_string(c.pid) + ".log");
    d.token = update_token(c);
    // The PowerShell script doesn't receive this path but builds it again from its own temporary
    // folder, the same prefix and the token. A change of the prefix has to be made in both places.
    d.backup = join(temp, "qzv_backup_" + d.token);
    d.extract = removable_extract_dir(extract_dir, c.temp_dir).string();
    return d;
}

}  // namespace

// Describes the running process, which is the "old program" the scripts wait for, so it must be
// called from the program being replaced.
ScriptContext current_context() {
    ScriptContext c;
    std::error_code ec;
    // The error-code overload doesn't throw for a failed lookup; it leaves an empty path, for
    // which removable_extract_dir refuses every folder.
    c.temp_dir = fs::temp_directory_path(ec);
#ifdef _WIN32
    c.pid = _getpid();
#else
    c.pid = ::getpid();
#endif
    c.now_epoch =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return c;
}

// Process id 4321 at second 1700000000 gives "4321_1700000000". The time keeps backup folders
// apart when Windows hands out the same process id again.
std::string update_token(const ScriptContext& c) { return std::to_string(c.pid) + "_" + std::to_string(c.now_epoch); }

// Guards a recursive delete: a folder passes only if it lies directly in the temporary folder and
// its name starts with "qzv_" in any case. With "C:\Temp", "c:/temp/QZV_1/" passes, but
// "C:\Temp\sub\qzv_1" and "C:\Temp\other" give an empty path, which makes both scripts skip the
// removal.
fs::path removable_extract_dir(const fs::path& extract_dir, const fs::path& temp_dir) {
    const std::string e = extract_dir.string();
    if (e.empty() || temp_dir.empty()) return {};
    std::string trimmed = e;
    while (trimmed.size() > 1 && (trimmed.back() == '\\' || trimmed.back() == '/')) trimmed.pop_back();
    // The name is taken from the trimmed path, since a trailing separator would leave it empty and
    // refuse a valid folder.
    const std::string name = name_of(trimmed);
    if (!text::lower(name).starts_with("qzv_") || name.find("..") != std::string::npos) return {};
    if (comparable(folder_of(trimmed)) != comparable(temp_dir.string())) return {};
    return extract_dir;
}

namespace {

// The PowerShell script: every path comes from its environment.
constexpr std::string_view kPs1 = R"PS1($ErrorActionPreference = 'Continue'
$exePath = $env:QZV_EXE_PATH
$installer = $env:QZV_INSTALLER_PATH
$installDir = $env:QZV_INSTALL_DIR
$installedExe = $env:QZV_INSTALLED_EXE
$unins = $env:QZV_UNINS_PATH
$logPath = $env:QZV_LOG_PATH
$extractDir = $env:QZV_EXTRACT_DIR
$token = $env:QZV_UPDATE_TOKEN
$oldPid = 0
[void][int]::TryParse([string]$env:QZV_OLD_PID, [ref]$oldPid)
$exeName = [System.IO.Path]::GetFileName($exePath)
$procName = [System.IO.Path]::GetFileNameWithoutExtension($exePath)
$tempRoot = [System.IO.Path]::GetTempPath()
$backupDir = Join-Path $tempRoot ('qzv_backup_' + $token)

function Write-Log([string]$message) {
    try {
        $line = '[' + (Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + '] ' + $message
        Add-Content -LiteralPath $logPath -Value $line -Encoding UTF8 -ErrorAction Stop
    } catch {}
}

$form = $null
$label = $null
try {
    Add-Type -AssemblyName System.Windows.Forms
    Add-Type -AssemblyName System.Drawing
    $form = New-Object System.Windows.Forms.Form
    $form.Text = 'Atualizando o Sistema'
    $form.Size = New-Object System.Drawing.Size(500, 200)
    $form.StartPosition = 'CenterScreen'
    $form.FormBorderStyle = 'FixedDialog'
    $form.MaximizeBox = $false
    $form.MinimizeBox = $false
    $form.ControlBox = $false
    $form.TopMost = $true
    $label = New-Object System.Windows.Forms.Label
    $label.Size = New-Object System.Drawing.Size(460, 60)
    $label.Location = New-Object System.Drawing.Point(20, 15)
    $label.Font = New-Object System.Drawing.Font('Segoe UI', 12, [System.Drawing.FontStyle]::Bold)
    $label.TextAlign = 'MiddleCenter'
    $label.Text = 'Iniciando atualização...'
    $bar = New-Object System.Windows.Forms.ProgressBar
    $bar.Size = New-Object System.Drawing.Size(460, 18)
    $bar.Location = New-Object System.Drawing.Point(20, 90)
    $bar.Style = 'Marquee'
    $bar.MarqueeAnimationSpeed = 30
    $form.Controls.Add($label)
    $form.Controls.Add($bar)
    $form.Show()
    [System.Windows.Forms.Application]::DoEvents()
} catch {}

function Set-Status([string]$text) {
    try {
        if ($label) { $label.Text = $text }
        if ($form) { $form.Refresh(); [System.Windows.Forms.Application]::DoEvents() }
    } catch {}
}

# The user's files: everything but the runtime folder (at any depth), files
# named like the executable and the uninstaller's files; links are not followed.
function Copy-UserFiles([string]$from, [string]$to) {
    [void][System.IO.Directory]::CreateDirectory($to)
    foreach ($item in Get-ChildItem -LiteralPath $from -Force -ErrorAction SilentlyContinue) {
        if ($item.Attributes -band [System.IO.FileAttributes]::ReparsePoint) { continue }
        $dest = Join-Path $to $item.Name
        if ($item.PSIsContainer) {
            if ($item.Name -ieq '_internal') { continue }
            try { Copy-UserFiles $item.FullName $dest } catch {}
        } else {
            if ($item.Name -ieq $exeName) { continue }
            if ($item.Name -ilike 'unins000*') { continue }
            try { Copy-Item -LiteralPath $item.FullName -Destination $dest -Force -ErrorAction Stop } catch {}
        }
    }
}

Write-Log 'Inicio do update'

Set-Status 'Fechando o programa atual...'
try {
    # The old program ends by itself first; then only this session's copies are ended.
    $deadline = (Get-Date).AddSeconds(60)
    while ($oldPid -gt 0 -and (Get-Date) -lt $deadline -and (Get-Process -Id $oldPid -ErrorAction SilentlyContinue)) {
        Start-Sleep -Milliseconds 500
        Set-Status 'Fechando o programa atual...'
    }
    $session = (Get-Process -Id $PID).SessionId
    Get-Process -Name $procName -ErrorAction SilentlyContinue |
        Where-Object { $_.SessionId -eq $session } |
        Stop-Process -Force -ErrorAction SilentlyContinue
} catch {}
Start-Sleep -Milliseconds 1200
Write-Log 'App fechado'

$backupOk = $false
if (Test-Path -LiteralPath $installDir) {
    Set-Status 'Preservando seus dados...'
    Write-Log ('Backup de dados do usuário para ' + $backupDir)
    try {
        Copy-UserFiles $installDir $backupDir
        $backupOk = $true
        Write-Log 'Backup concluído'
    } catch {
        Write-Log ('Erro no backup: ' + $_)
    }
}

if ($backupOk -and (Test-Path -LiteralPath $unins)) {
    Set-Status 'Desinstalando versão anterior...'
    Write-Log 'Desinstalando...'
    try {
        $p = Start-Process -FilePath $unins -ArgumentList '/SILENT /SUPPRESSMSGBOXES /NORESTART' -WindowStyle Hidden -PassThru
        if (-not $p.WaitForExit(240000)) {
            Write-Log 'Desinstalador excedeu o tempo; encerrando'
            try { $p.Kill() } catch {}
        }
    } catch {
        Write-Log ('Erro no desinstalador: ' + $_)
    }
    Write-Log 'Desinstalador terminou'
    Start-Sleep -Seconds 2
}

Set-Status 'Instalando nova versão...'
Write-Log 'Rodando instalador...'
try {
    $setupArgs = '/SILENT /SUPPRESSMSGBOXES /NORESTART /SP- /DIR="' + $installDir + '"'
    $p = Start-Process -FilePath $installer -ArgumentList $setupArgs -WindowStyle Hidden -PassThru
    if (-not $p.WaitForExit(600000)) {
        Write-Log 'Instalador excedeu o tempo; encerrando'
        try { $p.Kill() } catch {}
    }
} catch {
    Write-Log ('Erro no instalador: ' + $_)
}
Write-Log 'Instalador terminou'

$restored = $false
if ($backupOk -and (Test-Path -LiteralPath $backupDir) -and (Test-Path -LiteralPath $installDir)) {
    Set-Status 'Restaurando seus dados...'
    Write-Log 'Restaurando dados do usuário...'
    try {
        Copy-UserFiles $backupDir $installDir
        $restored = $true
        Write-Log 'Dados restaurados'
    } catch {
        Write-Log ('Erro na restauração: ' + $_)
    }
    Start-Sleep -Seconds 1
}

$confirmed = (Test-Path -LiteralPath $installedExe) -and (Test-Path -LiteralPath $unins)
if ($confirmed) {
    Set-Status 'Iniciando o sistema...'
    Write-Log 'Reabrindo...'
    try { Start-Process -FilePath $installedExe -WorkingDirectory $installDir } catch { Write-Log ('Erro ao reabrir: ' + $_) }
} else {
    Set-Status 'Falha na atualização'
    Write-Log 'FALHA: instalador nao confirmou a nova versao'
    Start-Sleep -Seconds 3
}

try { Remove-Item -LiteralPath $installer -Force -ErrorAction Stop } catch {}
# The user's files are dropped only once they are back in a confirmed installation.
if ($restored -and $confirmed) {
    try { Remove-Item -LiteralPath $backupDir -Recurse -Force -ErrorAction Stop } catch {}
} elseif (Test-Path -LiteralPath $backupDir) {
    Write-Log ('Backup preservado em ' + $backupDir)
}
if ($extractDir -and (Test-Path -LiteralPath $extractDir)) {
    try {
        $root = [System.IO.Path]::GetFullPath($tempRoot).TrimEnd('\')
        $full = [System.IO.Path]::GetFullPath($extractDir).TrimEnd('\')
        $leaf = [System.IO.Path]::GetFileName($full)
        if (([System.IO.Path]::GetDirectoryName($full) -ieq $root) -and $leaf.StartsWith('qzv_', [System.StringComparison]::OrdinalIgnoreCase)) {
            Remove-Item -LiteralPath $full -Recurse -Force -ErrorAction Stop
        }
    } catch {}
}
try { Remove-Item -LiteralPath $PSCommandPath -Force -ErrorAction Stop } catch {}
Start-Sleep -Milliseconds 1200
try { if ($form) { $form.Close() } } catch {}
)PS1";

}  // namespace

// Pairs the constant script with the environment it must be started with. Paths never become part
// of the script's source, so they need no escaping and this builder has no error result, unlike
// the batch one. The script waits up to 60 s for the old process, 240 s for the uninstaller and
// 600 s for the installer, and ends the latter two if they take longer.
Ps1Script _build_installer_run_ps1(const fs::path& exe_path, const fs::path& installer_path,
                                   const fs::path& extract_dir, const ScriptContext& c) {
    const Derived d = derive(exe_path, installer_path, extract_dir, c);
    Ps1Script out;
    out.text = std::string(kPs1);
    // These names must match the $env: reads at the top of kPs1. An empty QZV_EXTRACT_DIR skips
    // that removal, and a process id that doesn't parse stays 0, which skips the first wait.
    out.env = {{"QZV_EXE_PATH", d.exe},
               {"QZV_INSTALLER_PATH", d.installer},
               {"QZV_INSTALL_DIR", d.install_dir},
               {"QZV_INSTALLED_EXE", d.installed_exe},
               {"QZV_UNINS_PATH", d.unins},
               {"QZV_LOG_PATH", d.log},
               {"QZV_EXTRACT_DIR", d.extract},
               {"QZV_UPDATE_TOKEN", d.token},
               {"QZV_OLD_PID", std::to_string(c.pid)}};
    return out;
}

namespace {

constexpr const char* kInvalidPath = "Caminho inválido para o script de atualização: ";

// A value inside double quotes of a batch line: "%" doubled, so the command
// interpreter reads it back as it is.
std::string bat_text(const std::string& s) {
    // "C:\50%off" becomes "C:\50%%off"; a single "%" could be taken as the start of a variable and
    // vanish from the path.
    std::string out;
    for (char ch : s) {
        out += ch;
        if (ch == '%') out += '%';
    }
    return out;
}

// A quote would end the quoted value early and a line break would split the command in two.
// Doubling can't help with these, so such a path is refused.
bool bat_safe(const std::string& s) { return s.find_first_of("\"\r\n") == std::string::npos; }

// Collects the batch text line by line; the adding methods return the object so that calls can be
// chained. The log path is kept unescaped and goes through q on each use.
class Bat {
public:
    explicit Bat(std::string log) : log_(std::move(log)) {}
    Bat& line(const std::string& l) {
        // Lines end in CR LF because the command interpreter can miss goto labels in a file with
        // bare LF endings.
        text_ += l + "\r\n";
        return *this;
    }
    // A log line: "[" + date and time + "] " + the message.
    Bat& log(const std::string& message, bool overwrite = false) {
        // The redirection stands before echo, because a separate digit at the end of a message
        // would otherwise be read as the handle number of ">>". Messages aren't escaped here, so
        // callers quote paths with q, and variables such as %ERRORLEVEL% still expand.
        return line(std::string(overwrite ? ">" : ">>") + q(log_) + " echo [%date% %time%] " + message);
    }
    // A check about 1 s apart.
    Bat& pause() { return line("ping -n 2 127.0.0.1 >nul 2>&1"); }
    // For values that stand alone between quotes; text placed inside a longer quoted argument uses
    // bat_text directly.
    static std::string q(const std::string& path) { return "\"" + bat_text(path) + "\""; }
    std::string text() const { return text_; }

private:
    std::string log_;
    std::string text_;
};

// Waits while `probe` finds a process, at most `limit` checks, then goes to `label`_gone
// or, on the limit, to `label`_limit.
void wait_while(Bat& b, const std::string& label, const std::string& probe, int limit) {
    // The caller must write both the _gone and the _limit label after this loop, and `label` must
    // be unique in the script, since goto finds labels by name.
    b.line("set /a WAIT=0");
    b.line(":" + label + "_wait");
    b.line(probe + " >nul 2>&1");
    // The probes end in find, which sets 1 when no line matches, so an error level of 1 or more
    // means that the process is no longer listed.
    b.line("if errorlevel 1 goto " + label + "_gone");
    b.line("set /a WAIT+=1");
    // With a limit of 60 the 60th successful probe leaves the loop, after 59 pauses. The loop is
    // built from gotos because %WAIT% inside a parenthesised block would be expanded just once,
    // before the block runs.
    b.line("if %WAIT% GEQ " + std::to_string(limit) + " goto " + label + "_limit");
    b.pause();
    b.line("goto " + label + "_wait");
}

// The user's files from one folder into another (the next line tests its exit code).
void copy_user_files(Bat& b, const std::string& from, const std::string& to, const std::string& exe_name) {
    // robocopy: /XD and /XF exclude at any depth, any case; an exit code of 8
    // or more means files could not be copied at all.
    b.line("robocopy " + Bat::q(from) + " " + Bat::q(to) + " /E /XD _internal /XF " + Bat::q(exe_name) +
           " unins000* /R:1 /W:1 /NFL /NDL /NJH /NJS /NP >nul 2>&1");
}

}  // namespace

// Writes the values straight into the script, so it can fail where the PowerShell builder can't:
// on a path that can't be quoted it returns an error and no text.
BatScript _build_installer_run_bat(const fs::path& exe_path, const fs::path& installer_path,
                                   const fs::path& extract_dir, const ScriptContext& c) {
    const Derived d = derive(exe_path, installer_path, extract_dir, c);
    BatScript out;
    // The other paths are pieces of these five, or pieces with fixed names added, so checking
    // these covers every path written below.
    for (const std::string* p : {&d.exe, &d.installer, &d.log, &d.backup, &d.extract}) {
        if (!bat_safe(*p)) {
            out.error = kInvalidPath + *p;
            return out;
        }
    }
    const std::string q_install = Bat::q(d.install_dir);
    const std::string q_backup = Bat::q(d.backup);
    const std::string q_unins = Bat::q(d.unins);
    const std::string q_installed = Bat::q(d.installed_exe);
    // The variables are left with single "%" on purpose: they expand when the script runs and
    // limit the process filters to the account running it.
    const std::string user = "\"USERNAME eq %USERDOMAIN%\\%USERNAME%\"";
    const std::string image = bat_text(d.exe_name);
    const std::string setup_name = name_of(d.installer);
    const std::string setup_stem = bat_text(stem_of(setup_name));
    // The table printed by tasklist cuts image names at 25 characters, so a longer stem would
    // never be found: "qzv_setup_2.10.4_windows_x64" is searched as "qzv_setup_2.10.4_windows_".
    // The cut comes before the escaping, so that it can't split a doubled "%".
    const std::string setup_probe = bat_text(stem_of(setup_name).substr(0, 25));
    const std::string pid = std::to_string(c.pid);

    Bat b(d.log);
    b.line("@echo off");
    // Delayed expansion is off so that "!" in a path stays a plain character. The code page is
    // switched next, before the first line that holds a path, so that the following lines are read
    // as UTF-8.
    b.line("setlocal EnableExtensions DisableDelayedExpansion");
    b.line("chcp 65001 >nul 2>&1");
    // This first entry overwrites the log; the later ones append to it.
    b.log("Inicio do update", true);
    b.log("Exe: " + Bat::q(d.exe));
    b.log("Installer: " + Bat::q(d.installer));
    b.log("Installed: " + q_installed);
    b.log("Uninstaller: " + q_unins);
    b.log("InstallDir: " + q_install);

    // The old program first ends by itself (up to 60 s), then this user's
    // copies of the executable are waited for and ended; other users' stay.
    wait_while(b, "old", "tasklist /FI \"PID eq " + pid + "\" /NH 2>nul | find \"" + pid + "\"", 60);
    // Both outcomes go on from here: if the old process outlives its 60 checks, the next wait, by
    // executable name, still covers it.
    b.line(":old_limit");
    b.line(":old_gone");
    wait_while(b, "app",
               "tasklist /FI \"IMAGENAME eq " + image + "\" /FI " + user + " /NH 2>nul | find /I \"" + image + "\"",
               40);
    // Again both outcomes meet; copies still running after 40 checks are ended by the taskkill
    // below, before their files are copied.
    b.line(":app_limit");
    b.line(":app_gone");
    b.log("App fechado");
    b.line("taskkill /F /IM \"" + image + "\" /FI " + user + " >nul 2>&1");

    b.line("set \"BACKUP_OK=0\"");
    // The trailing "\" makes the test true for a folder only. Without the folder BACKUP_OK stays
    // 0, so uninstall and restore are skipped while the installer still runs.
    b.line("if not exist " + Bat::q(d.install_dir + "\\") + " goto backup_done");
    b.log("Backup de dados do usuario para " + q_backup);
    copy_user_files(b, d.install_dir, d.backup, d.exe_name);
    // "errorlevel 8" means 8 or more. robocopy answers 1 when files were copied, so 1 goes on to
    // set BACKUP_OK, while 8 or 16 jumps to the failure label.
    b.line("if errorlevel 8 goto backup_failed");
    b.line("set \"BACKUP_OK=1\"");
    b.log("Backup concluido");
    b.line("goto backup_done");
    b.line(":backup_failed");
    b.log("Erro no backup: robocopy falhou");
    b.line(":backup_done");

    // The uninstaller may remove files from the folder, so it runs only when the user's files are
    // already in the backup.
    b.line("if not \"%BACKUP_OK%\"==\"1\" goto uninstall_done");
    b.line("if not exist " + q_unins + " goto uninstall_done");
    b.log("Desinstalando versao antiga...");
    // The empty quotes are the window title; without them start would take the quoted path as the
    // title. start returns at once, hence the wait by image name that follows.
    b.line("start \"\" " + q_unins + " /SILENT /SUPPRESSMSGBOXES /NORESTART");
    wait_while(b, "unins", "tasklist /FI \"IMAGENAME eq unins000.exe\" /NH 2>nul | find /I \"unins000.exe\"", 120);
    // Only a wait that ran out falls into this part; a normal end jumps past the taskkill to
    // unins_gone.
    b.line(":unins_limit");
    b.log("Desinstalador excedeu o tempo limite; encerrando...");
    b.line("taskkill /F /IM \"unins000.exe\" /FI " + user + " >nul 2>&1");
    b.line(":unins_gone");
    b.log("Desinstalador terminou (errorlevel=%ERRORLEVEL%)");
    b.pause().pause();
    b.line(":uninstall_done");

    b.log("Rodando instalador...");
    b.line("start \"\" " + Bat::q(d.installer) + " /SILENT /SUPPRESSMSGBOXES /NORESTART /SP- /DIR=" + q_install);
    // Gives the installer about a second to appear in the process list; a first probe made too
    // early would take it for finished.
    b.pause();
    // The "*" also matches a helper process with the same stem, such as "app_setup.tmp" beside
    // "app_setup.exe", so the wait lasts until both are gone. 300 checks come to about five
    // minutes.
    wait_while(b, "setup",
               "tasklist /FI \"IMAGENAME eq " + setup_stem + "*\" /NH 2>nul | find /I \"" + setup_probe + "\"", 300);
    b.line(":setup_limit");
    b.log("Instalador excedeu o tempo limite; encerrando...");
    b.line("taskkill /F /IM \"" + setup_stem + "*\" /FI " + user + " >nul 2>&1");
    b.line(":setup_gone");

    // Stays 0 on every path that skips or fails the copy back, which is what keeps the backup
    // folder at the end.
    b.line("set \"RESTORED=0\"");
    b.line("if not \"%BACKUP_OK%\"==\"1\" goto restore_done");
    b.line("if not exist " + Bat::q(d.backup + "\\") + " goto restore_done");
    b.line("if not exist " + Bat::q(d.install_dir + "\\") + " goto restore_done");
    b.log("Restaurando dados do usuario...");
    copy_user_files(b, d.backup, d.install_dir, d.exe_name);
    b.line("if errorlevel 8 goto restore_failed");
    b.line("set \"RESTORED=1\"");
    b.log("Dados restaurados");
    b.line("goto restore_wait");
    b.line(":restore_failed");
    b.log("Erro na restauracao: robocopy falhou");
    b.line(":restore_wait");
    b.pause();
    b.line(":restore_done");

    b.line("set \"CONFIRMED=0\"");
    // Both the executable and the uninstaller have to be there; if either is missing, the program
    // isn't reopened and the backup is kept.
    b.line("if not exist " + q_installed + " goto not_confirmed");
    b.line("if not exist " + q_unins + " goto not_confirmed");
    b.line("set \"CONFIRMED=1\"");
    b.log("Instalador terminou e nova versao confirmada");
    b.pause();
    b.log("Reabrindo...");
    // /D makes the installation folder the working directory of the reopened program, in place of
    // the script's own.
    b.line("start \"\" /D " + q_install + " " + q_installed);
    b.line("goto cleanup");
    b.line(":not_confirmed");
    b.log("FALHA: instalador nao confirmou a nova versao");

    b.line(":cleanup");
    // Reached from both outcomes, so the installer file is deleted after a failed update too.
    b.line("del /F /Q " + Bat::q(d.installer) + " >nul 2>&1");
    // The user's files are dropped only once they are back in a confirmed installation.
    b.line("set \"DROP_BACKUP=0\"");
    // Chained ifs act as "and". The result goes into its own variable so that the next two lines
    // can test the opposite cases: remove the backup, or log where it was left.
    b.line("if \"%RESTORED%\"==\"1\" if \"%CONFIRMED%\"==\"1\" set \"DROP_BACKUP=1\"");
    b.line("if \"%DROP_BACKUP%\"==\"1\" rmdir /S /Q " + q_backup + " >nul 2>&1");
    b.line("if not \"%DROP_BACKUP%\"==\"1\" if exist " + Bat::q(d.backup + "\\") + " >>" + Bat::q(d.log) +
           " echo [%date% %time%] Backup preservado em " + q_backup);
    // No line is written for an empty path, since the quoted test would then name just "\", the
    // root of the drive.
    if (!d.extract.empty())
        b.line("if exist " + Bat::q(d.extract + "\\") + " rmdir /S /Q " + Bat::q(d.extract) + " >nul 2>&1");
    // This has to be the last line. A goto without a label ends the batch run, so the script file
    // can be deleted without the interpreter trying to read another line from it.
    b.line("(goto) 2>nul & del /F /Q \"%~f0\"");
    // Set only once the whole script is built; callers should test it before they use the text.
    out.ok = true;
    out.text = b.text();
    return out;
}

}  // namespace update_scripts
