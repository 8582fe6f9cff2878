#pragma once
// Helpers of the save path, GTA and statistics tests: a main window in a fresh
// program folder, typing into its form, answering its message boxes, and
// reading record files back.

#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "core/config/config.hpp"
#include "core/text/text_table.hpp"
#include "store/database.hpp"
#include "support/test_env.hpp"
#include "sync/cloud_link.hpp"
#include "ui/main_window.hpp"
#include "ui/window/ui_data_operations.hpp"
#include "ui/window/ui_ops_splash.hpp"

#include "gui/wait_support.hpp"  // last: its waits replace QTest's
#include "gui/window_fixture.hpp"

QT_BEGIN_NAMESPACE
inline void PrintTo(const QString& s, std::ostream* os) { *os << '"' << s.toStdString() << '"'; }
QT_END_NAMESPACE

namespace save_test {

namespace fs = std::filesystem;

using gui_test::Caixa;

// Answers every message box that opens while it lives with its Ok (else its
// default) button, keeping its title and text.
class RespondeCaixas : public gui_test::Respostas {
public:
    RespondeCaixas() : gui_test::Respostas(QMessageBox::Ok) {}
};

class JanelaTest : public gui_test::JanelaFixture {
protected:
    void preencher(const std::map<std::string, QString>& valores) {
        for (const auto& [k, v] : valores) {
            auto* e = campo(k.c_str());
            EXPECT_TRUE(e) << k;
            if (e) e->setText(v);
        }
    }
    // Enter in the brand entry, as the typist presses it.
    void enter(const char* chave = "ferro") {
        auto* e = campo(chave);
        ASSERT_TRUE(e);
        e->setFocus();
        QTest::keyClick(e, Qt::Key_Return);
    }
    void esperar_gravacoes() { ASSERT_TRUE(w->_save_queue->join(std::chrono::seconds(60))); }

    fs::path arquivo_bovino() const { return env.app_dir() / "CONTROLE_RASTREABILIDADE_BOVINO.csv"; }

    static TextTable ler_tabela(const fs::path& p) {
        auto r = database::safe_read_csv(p);
        EXPECT_TRUE(r.ok) << r.error;
        return r.table;
    }
};

// The window of that object name among the top-level widgets, when visible.
template <class T = QWidget>
T* janela_visivel(const char* nome) {
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top->objectName() == nome && top->isVisible()) return qobject_cast<T*>(top);
    return nullptr;
}

inline QPushButton* botao(QWidget* janela, const QString& texto) {
    for (auto* b : janela->findChildren<QPushButton*>())
        if (b->text() == texto) return b;
    return nullptr;
}

// Writes a screenshot when TAVERNIL_SCREENSHOT_DIR names a folder.
inline void guardar_imagem(QWidget* janela, const char* nome) {
    if (const char* dir = std::getenv("TAVERNIL_SCREENSHOT_DIR"))
        janela->grab().save(QString::fromLocal8Bit(dir) + "/" + nome);
}

}  // namespace save_test
