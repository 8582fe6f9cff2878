/*
 * Changes the look of the whole application and supplies the main window's style sheet. The font
 * and translation calls alter state that the toolkit holds, so the application object must exist
 * before they run. The theme font is requested by family name alone; where that family is not
 * installed, the substitutions registered here decide what is drawn.
 */
#include "ui/kit/theme.hpp"

#include <QApplication>
#include <QFont>
#include <QFontDatabase>
#include <QLibraryInfo>
#include <QTranslator>

#include "core/logging_config.hpp"

namespace ui::theme {

ThemeFont larger_font(std::optional<int> size_px) {
    // Zero and negative sizes count as missing: 20 gives 23, while 0, -5 or no size gives 16.
    const int base = (size_px && *size_px > 0) ? *size_px : 13;
    return {QStringLiteral("Roboto"), base + 3};
}

void install_font_substitutions() {
    const QStringList families = QFontDatabase::families();
    auto fallback = [&](const QString& family, const QStringList& candidates) {
        // An installed family is left alone; a substitution is registered only for a missing one.
        if (families.contains(family)) return;
        QStringList present;
        for (const auto& c : candidates)
            if (families.contains(c)) present << c;
        // Only installed candidates are passed on, in order of preference. With none installed
        // nothing is registered and the toolkit picks its own replacement.
        if (!present.isEmpty()) QFont::insertSubstitutions(family, present);
    };
    fallback("Arial", {"Liberation Sans", "Arimo", "DejaVu Sans"});
    fallback("Roboto", {"Liberation Sans", "DejaVu Sans"});
    fallback("Segoe UI", {"Roboto", "Liberation Sans", "DejaVu Sans"});
}

void apply_larger_font_theme() {
    // The cast gives null both without an application and for one that has no widgets, so either
    // case leaves the fonts untouched.
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) return;
    // The desktop's theme names no default size of its own, so the patch always
    // starts from the toolkit's usual 13 pixels: applying it twice gives the
    // same font.
    const ThemeFont tf = larger_font(std::nullopt);
    QFont f(tf.family);
    f.setPixelSize(tf.px);
    QApplication::setFont(f);
}

bool install_qt_translations() {
    // Set only on success: a failed call searches again, and logs again, the next time.
    static bool loaded = false;
    if (loaded) return true;
    auto* app = QCoreApplication::instance();
    if (!app) return false;
    const QStringList folders = {QLibraryInfo::path(QLibraryInfo::TranslationsPath),
                                 QCoreApplication::applicationDirPath() + "/translations"};
    // Installing a translator does not hand over its ownership, so the application is made its
    // parent and keeps it alive.
    auto* translator = new QTranslator(app);
    // The folder counts before the name: a plain "pt" catalogue in the Qt folder wins over a pt_BR
    // one beside the executable.
    for (const QString& folder : folders) {
        // pt_BR first; a plain "pt" catalogue where only that one ships.
        for (const char* name : {"qtbase_pt_BR", "qtbase_pt"}) {
            if (translator->load(QString::fromLatin1(name), folder)) {
                QCoreApplication::installTranslator(translator);
                loaded = true;
                return true;
            }
        }
    }
    delete translator;
    logging_config::get_logger("app")->warn("Traduções do Qt não encontradas em {}; os botões padrão ficam em inglês",
                                            folders.join("; ").toStdString());
    return false;
}

// The names after # must match the widgets' object names, or their rules silently stop applying.
// The sheet sets no font, which leaves fonts set on single widgets in force, and its pixel values
// do not follow the UiScale factor.
QString main_window_style_sheet() {
    return QStringLiteral(R"(
QMainWindow, QWidget#main_container { background: #EBEBEB; }
QWidget#left_content, QWidget#right_column, QScrollArea#left_scroll > QWidget > QWidget { background: transparent; }
QScrollArea#left_scroll { background: transparent; border: none; }
QLabel { color: #1A1A1A; background: transparent; }
QPushButton {
    background: #3B8ED0; color: #FFFFFF; border: none; border-radius: 6px; padding: 0 4px;
}
QPushButton:hover { background: #36719F; }
QPushButton:pressed { background: #2D5F86; }
QPushButton:disabled { background: #A7C6E2; }
QLineEdit, QPlainTextEdit, QTextEdit {
    background: #F9F9FA; color: #1A1A1A; border: 2px solid #979DA2; border-radius: 6px;
    padding: 0 6px; selection-background-color: #3B8ED0; selection-color: #FFFFFF;
}
QLineEdit:focus, QPlainTextEdit:focus, QTextEdit:focus { border-color: #3B8ED0; }
QComboBox {
    background: #F9F9FA; color: #1A1A1A; border: 2px solid #979DA2; border-radius: 6px; padding: 0 8px;
}
QComboBox::drop-down { border: none; width: 26px; }
QComboBox#gta_filter_menu { background: #3B8ED0; color: #FFFFFF; border: none; padding-left: 10px; }
QComboBox#gta_filter_menu:hover { background: #36719F; }
QComboBox#gta_filter_menu::drop-down {
    background: #36719F; width: 26px; border-top-right-radius: 6px; border-bottom-right-radius: 6px;
}
QComboBox QAbstractItemView {
    background: #FFFFFF; color: #1A1A1A; selection-background-color: #3B8ED0; selection-color: #FFFFFF;
    border: 1px solid #979DA2;
}
QFrame#frame_resumo_widget { background: #E0E0E0; border-radius: 10px; }
QTreeView#treeview_dados {
    background: #FFFFFF; color: #000000; border: 1px solid #9E9A91;
    selection-background-color: #4A6984; selection-color: #FFFFFF; outline: 0;
}
QTreeView#treeview_dados QHeaderView::section {
    background: #DCDAD5; color: #000000; border: none; border-right: 1px solid #BAB5AB;
    border-bottom: 1px solid #9E9A91; padding: 4px 2px;
}
)");
}

}  // namespace ui::theme
