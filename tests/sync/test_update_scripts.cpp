// The installer update scripts, built as text for Windows: what each one
// reads, runs, waits for, logs and keeps.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/update_scripts.hpp"

namespace us = update_scripts;

namespace {

// The expected names below follow from these paths: the install folder is the parent of kExe, and
// the setup name already carries 4321_1700000000, the same pid and time that context() returns.
const std::string kTemp = R"(C:\Users\ana\AppData\Local\Temp)";
const std::string kExe = R"(C:\Users\ana\AppData\Local\Tavernil\Tavernil.exe)";
const std::string kSetup = R"(C:\Users\ana\AppData\Local\Temp\qzv_setup_4321_1700000000.exe)";

// The pid and the time reach the scripts joined as the token 4321_1700000000, which names the
// backup folder; the log name takes the pid alone. Changing either number here means changing the
// literals in the tests too.
us::ScriptContext context() { return {kTemp, 4321, 1700000000}; }

bool has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// The parts appear in this order.
void expect_in_order(const std::string& text, const std::vector<std::string>& parts) {
    // The search resumes after the end of the previous match, so parts cannot overlap, and a part
    // listed twice must occur twice. ASSERT_NE leaves this helper but not the calling test, so a
    // missing part ends this list and the test's later checks still run.
    std::size_t at = 0;
    for (const auto& p : parts) {
        SCOPED_TRACE(p);
        const auto found = text.find(p, at);
        ASSERT_NE(found, std::string::npos);
        at = found + p.size();
    }
}

// Moving on by one character counts overlapping matches as well: "aa" is found twice in "aaa".
std::size_t count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

}  // namespace

// The same verdict is checked in three places: the predicate itself, the variable handed to
// PowerShell and the rmdir line of the batch. They have to agree, because the folder is deleted
// with everything in it.
TEST(UpdateScripts, ExtractionFolderIsRemovedOnlyInsideTheTemporaryFolderWithOurPrefix) {
    struct Case {
        const char* name;
        std::string folder;
        bool removable;
    };
    // The refused folders show why the prefix alone is not enough: qzv_a\qzv_b and qzv_..\.. both
    // begin with it, yet name something other than a direct child of the temporary folder. The
    // second accepted case shows that letter case and a final separator do not matter.
    const Case cases[] = {
        {"ours", kTemp + R"(\qzv_extract_4321_1700000000)", true},
        {"ours, other case and a trailing separator", R"(c:\users\ana\appdata\local\temp\QZV_x\)", true},
        {"another name in the temporary folder", kTemp + R"(\setup)", false},
        {"ours, one level deeper", kTemp + R"(\qzv_a\qzv_b)", false},
        {"outside the temporary folder", R"(C:\Users\ana\qzv_extract)", false},
        {"climbing out", kTemp + R"(\qzv_..\..)", false},
        {"none", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(!us::removable_extract_dir(c.folder, kTemp).empty(), c.removable);
        const auto ps = us::_build_installer_run_ps1(kExe, kSetup, c.folder, context());
        // A refused folder arrives as an empty value and not as a missing variable, since at()
        // would throw on an absent key. An accepted one is passed on exactly as given, with its
        // own case and final separator.
        EXPECT_EQ(ps.env.at("QZV_EXTRACT_DIR"), c.removable ? c.folder : "");
        const auto bat = us::_build_installer_run_bat(kExe, kSetup, c.folder, context());
        ASSERT_TRUE(bat.ok);
        // With no folder the text searched for becomes rmdir /S /Q "", so this also proves that
        // the batch holds no removal of an empty path.
        EXPECT_EQ(has(bat.text, "rmdir /S /Q \"" + c.folder + "\""), c.removable);
    }
}

TEST(UpdateScripts, PowerShellReadsEveryPathFromItsEnvironment) {
    const auto ps = us::_build_installer_run_ps1(kExe, kSetup, kTemp + R"(\qzv_extract_1)", context());
    // The whole map is compared, so a variable added to the script fails here until it is listed.
    // The executable appears twice because the installed program keeps the name and folder of the
    // old one.
    const std::map<std::string, std::string> expected = {
        {"QZV_EXE_PATH", kExe},
        {"QZV_INSTALLER_PATH", kSetup},
        {"QZV_INSTALL_DIR", R"(C:\Users\ana\AppData\Local\Tavernil)"},
        {"QZV_INSTALLED_EXE", kExe},
        {"QZV_UNINS_PATH", R"(C:\Users\ana\AppData\Local\Tavernil\unins000.exe)"},
        {"QZV_LOG_PATH", kTemp + R"(\qzv_update_4321.log)"},
        {"QZV_EXTRACT_DIR", kTemp + R"(\qzv_extract_1)"},
        {"QZV_UPDATE_TOKEN", "4321_1700000000"},
        {"QZV_OLD_PID", "4321"},
    };
    EXPECT_EQ(ps.env, expected);
    for (const auto& [name, value] : expected) {
        SCOPED_TRACE(name);
        EXPECT_TRUE(has(ps.text, "$env:" + name));
        // The bare pid is exempt from the absence check, but the token that contains it is not:
        // 4321_1700000000 must stay out of the text.
        if (name != "QZV_OLD_PID") {
            EXPECT_FALSE(has(ps.text, value));
        }
    }
    // No literal drive path may be left in the script, including ones the map does not list. The
    // backup folder is such a path: the script joins it at run time from its temporary root and
    // the token.
    EXPECT_FALSE(has(ps.text, "C:\\"));
    EXPECT_TRUE(has(ps.text, "Join-Path $tempRoot ('qzv_backup_' + $token)"));
}

TEST(UpdateScripts, PowerShellStepsSwitchesAndLimits) {
    // The text is enough here because the paths travel in the environment. The empty extraction
    // folder leaves that optional cleanup out of the picture.
    const std::string t = us::_build_installer_run_ps1(kExe, kSetup, "", context()).text;
    // These parts pin the status window: fixed size, centred, on top, with no buttons to close or
    // minimise it while the update runs.
    expect_in_order(t, {"'Atualizando o Sistema'", "Size(500, 200)", "'CenterScreen'", "'FixedDialog'",
                        "MaximizeBox = $false", "MinimizeBox = $false", "ControlBox = $false", "TopMost = $true",
                        "Size(460, 60)", "Point(20, 15)", "'Segoe UI', 12, [System.Drawing.FontStyle]::Bold",
                        "'Iniciando atualização...'", "Size(460, 18)", "Point(20, 90)", "'Marquee'"});
    // The order is that of the text, not of one run: 'Erro no backup' follows 'Backup concluído'
    // because both branches are written out. What matters is that data is saved before the
    // uninstaller runs and restored after the installer ends. WaitForExit takes milliseconds, so
    // the limits are 4 minutes for the uninstaller and 10 for the installer.
    expect_in_order(t, {"Write-Log 'Inicio do update'",
                        "Set-Status 'Fechando o programa atual...'",
                        "Write-Log 'App fechado'",
                        "Set-Status 'Preservando seus dados...'",
                        "'Backup de dados do usuário para ' + $backupDir",
                        "Write-Log 'Backup concluído'",
                        "'Erro no backup: '",
                        "Set-Status 'Desinstalando versão anterior...'",
                        "Write-Log 'Desinstalando...'",
                        "'/SILENT /SUPPRESSMSGBOXES /NORESTART'",
                        "WaitForExit(240000)",
                        "'Desinstalador excedeu o tempo; encerrando'",
                        "Write-Log 'Desinstalador terminou'",
                        "Set-Status 'Instalando nova versão...'",
                        "Write-Log 'Rodando instalador...'",
                        "'/SILENT /SUPPRESSMSGBOXES /NORESTART /SP- /DIR=\"' + $installDir + '\"'",
                        "WaitForExit(600000)",
                        "'Instalador excedeu o tempo; encerrando'",
                        "Write-Log 'Instalador terminou'",
                        "Set-Status 'Restaurando seus dados...'",
                        "Write-Log 'Restaurando dados do usuário...'",
                        "Write-Log 'Dados restaurados'",
                        "'Erro na restauração: '",
                        "(Test-Path -LiteralPath $installedExe) -and (Test-Path "
                        "-LiteralPath $unins)",
                        "Set-Status 'Iniciando o sistema...'",
                        "Write-Log 'Reabrindo...'",
                        "Set-Status 'Falha na atualização'",
                        "'FALHA: instalador nao confirmou a nova versao'",
                        "Remove-Item -LiteralPath $installer",
                        "Remove-Item -LiteralPath $PSCommandPath"});
    // The uninstall needs a backup; the restore needs the backup and both folders.
    EXPECT_TRUE(has(t, "if ($backupOk -and (Test-Path -LiteralPath $unins))"));
    // -LiteralPath keeps brackets in a folder name from being read as wildcards, which would make
    // Test-Path miss a folder that exists.
    EXPECT_TRUE(has(t,
                    "if ($backupOk -and (Test-Path -LiteralPath $backupDir) -and (Test-Path -LiteralPath "
                    "$installDir))"));
    // The user's files: not the runtime, not the executable, not the uninstaller's files.
    expect_in_order(
        t, {"function Copy-UserFiles", "ReparsePoint", "-ieq '_internal'", "-ieq $exeName", "-ilike 'unins000*'"});
    // The old program is waited for (60 s), then only this session's copies are ended.
    expect_in_order(t, {"AddSeconds(60)", "Get-Process -Id $oldPid", "Get-Process -Name $procName",
                        "$_.SessionId -eq $session", "Stop-Process -Force"});
    // The backup goes only once the restore ran into a confirmed installation.
    EXPECT_EQ(count(t, "Remove-Item -LiteralPath $backupDir"), 1u);
    // The single removal counted above has to sit between this condition and the next branch.
    // Together the two checks rule out a second removal elsewhere, for instance on the failure
    // path, where the backup may be the last copy of the user's data.
    expect_in_order(t, {"if ($restored -and $confirmed) {", "Remove-Item -LiteralPath $backupDir", "} elseif",
                        "Write-Log ('Backup preservado em ' + $backupDir)"});
}

TEST(UpdateScripts, BatchQuotesItsPathsAndKeepsTheSameSteps) {
    const auto bat = us::_build_installer_run_bat(kExe, kSetup, "", context());
    ASSERT_TRUE(bat.ok) << bat.error;
    const std::string& t = bat.text;
    // The quotes are part of both strings, so each match below also proves that the path is quoted
    // in the batch.
    const std::string log = "\"" + kTemp + R"(\qzv_update_4321.log")";
    const std::string backup = "\"" + kTemp + R"(\qzv_backup_4321_1700000000")";
    expect_in_order(
        t, {">" + log + " echo [%date% %time%] Inicio do update",
            ">>" + log + " echo [%date% %time%] Exe: \"" + kExe + "\"", "] Installer: \"" + kSetup + "\"",
            "] Installed: \"" + kExe + "\"", R"(] Uninstaller: "C:\Users\ana\AppData\Local\Tavernil\unins000.exe")",
            R"(] InstallDir: "C:\Users\ana\AppData\Local\Tavernil")"});
    // start takes its first quoted argument as a window title, hence the empty "" before each
    // program. The flags are compared inside quotes so that an unset one, which expands to
    // nothing, still gives a valid comparison. The table of tasklist cuts image names at 25
    // characters, exactly the length of qzv_setup_4321_1700000000, so the search text leaves .exe
    // out.
    expect_in_order(
        t, {"tasklist /FI \"PID eq 4321\" /NH",
            "GEQ 60",
            "IMAGENAME eq Tavernil.exe",
            "GEQ 40",
            "] App fechado",
            R"(taskkill /F /IM "Tavernil.exe" /FI "USERNAME eq %USERDOMAIN%\%USERNAME%")",
            "robocopy \"C:\\Users\\ana\\AppData\\Local\\Tavernil\" " + backup +
                " /E /XD _internal /XF \"Tavernil.exe\" unins000*",
            "set \"BACKUP_OK=1\"",
            "] Backup concluido",
            "if not \"%BACKUP_OK%\"==\"1\" goto uninstall_done",
            "] Desinstalando versao antiga...",
            R"(start "" "C:\Users\ana\AppData\Local\Tavernil\unins000.exe" /SILENT /SUPPRESSMSGBOXES /NORESTART)",
            "IMAGENAME eq unins000.exe",
            "GEQ 120",
            "] Desinstalador excedeu o tempo limite; encerrando...",
            "] Desinstalador terminou (errorlevel=%ERRORLEVEL%)",
            "] Rodando instalador...",
            "start \"\" \"" + kSetup +
                R"(" /SILENT /SUPPRESSMSGBOXES /NORESTART /SP- /DIR="C:\Users\ana\AppData\Local\Tavernil")",
            "IMAGENAME eq qzv_setup_4321_1700000000*",
            "find /I \"qzv_setup_4321_1700000000\"",
            "GEQ 300",
            "] Instalador excedeu o tempo limite; encerrando...",
            "robocopy " + backup,
            "set \"RESTORED=1\"",
            "] Dados restaurados",
            "] Instalador terminou e nova versao confirmada",
            "] Reabrindo...",
            "start \"\" /D",
            ":not_confirmed",
            "] FALHA: instalador nao confirmou a nova versao",
            ":cleanup",
            "del /F /Q \"" + kSetup + "\"",
            "if \"%RESTORED%\"==\"1\" if \"%CONFIRMED%\"==\"1\" set \"DROP_BACKUP=1\"",
            "if \"%DROP_BACKUP%\"==\"1\" rmdir /S /Q " + backup,
            "] Backup preservado em " + backup,
            "del /F /Q \"%~f0\""});
    // One removal in the whole text, and the sequence above places it behind DROP_BACKUP, which
    // needs both RESTORED and CONFIRMED.
    EXPECT_EQ(count(t, "rmdir /S /Q " + backup), 1u);
    // Only this user's processes are ever ended.
    for (std::size_t at = t.find("taskkill"); at != std::string::npos; at = t.find("taskkill", at + 1))
        EXPECT_NE(t.substr(at, t.find('\n', at) - at).find("USERNAME eq %USERDOMAIN%\\%USERNAME%"), std::string::npos);
}

TEST(UpdateScripts, BatchDoublesPercentAndRefusesPathsItCannotQuote) {
    // In a batch file a lone % can open a variable name, while %% stands for one literal %. The
    // folder a%b must therefore be written as a%%b to reach the commands unchanged.
    const auto bat = us::_build_installer_run_bat(R"(C:\a%b\Tavernil.exe)", kSetup, "", context());
    ASSERT_TRUE(bat.ok);
    EXPECT_TRUE(has(bat.text, R"(InstallDir: "C:\a%%b")"));
    // The doubled form does not contain a%b, so this catches any place where the path went in
    // without doubling.
    EXPECT_FALSE(has(bat.text, "a%b"));

    struct Case {
        const char* name;
        std::string exe, setup;
        std::string refused;
    };
    // A quote would close the quoted path early, and a line break would end the command and turn
    // the rest of the name into a new one. Neither is escaped, so the build is refused.
    const Case cases[] = {
        {"a quote in the folder", R"(C:\a"b\Tavernil.exe)", kSetup, R"(C:\a"b\Tavernil.exe)"},
        {"a line break in the installer", kExe, "C:\\tmp\\x\r\ny.exe", "C:\\tmp\\x\r\ny.exe"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = us::_build_installer_run_bat(c.exe, c.setup, "", context());
        EXPECT_FALSE(r.ok);
        // The text stays empty on refusal, so there is no partial script to write or run. The
        // message ends with the complete path as it was passed in, even when just its folder is at
        // fault.
        EXPECT_TRUE(r.text.empty());
        EXPECT_EQ(r.error, "Caminho inválido para o script de atualização: " + c.refused);
    }
}
