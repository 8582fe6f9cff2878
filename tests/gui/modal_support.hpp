#pragma once
// The one way GUI tests answer the message boxes, dialogs and menus a test
// opens. Answers run from zero-delay timers, inside the modal's own event loop.
//
//  - responder_aviso / quando_aparecer: one answer for the next modal widget of
//    a type, in the order they are asked for;
//  - Respostas: while it lives, every message box and menu that opens is
//    answered (a chosen button, Return, or a menu entry) and what they showed
//    is kept.
//
// One-shot answers still waiting when a test ends belong to that test only: the
// window fixture (window_fixture.hpp) drops them with encerrar_respostas(), so
// they never answer a dialog of the next test.

#include <QAbstractButton>
#include <QApplication>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace gui_test {

// What a message box said.
struct Aviso {
    std::string titulo, texto;
    QMessageBox::Icon icone = QMessageBox::NoIcon;
};

// The owner of the pending one-shot answers of the running test.
inline QPointer<QObject>& contexto_de_respostas() {
    static QPointer<QObject> contexto;
    return contexto;
}
inline QObject* respostas_do_teste() {
    auto& c = contexto_de_respostas();
    if (!c) c = new QObject();
    return c.data();
}
// Drops every one-shot answer still waiting (their timers go with their owner).
inline void encerrar_respostas() { delete contexto_de_respostas().data(); }

// Waits (through zero-delay timers) for the next modal widget of type T and
// hands it to `fn`.
template <class T>
void quando_aparecer(std::function<void(T*)> fn, int tentativas = 500) {
    QTimer::singleShot(0, respostas_do_teste(), [fn, tentativas] {
        if (auto* m = qobject_cast<T*>(QApplication::activeModalWidget())) {
            fn(m);
            return;
        }
        if (tentativas > 0) quando_aparecer<T>(fn, tentativas - 1);
    });
}

// Keeps what the next message box says and presses `botao` on it.
inline void responder_aviso(Aviso* saida, QMessageBox::StandardButton botao = QMessageBox::Ok) {
    quando_aparecer<QMessageBox>([saida, botao](QMessageBox* m) {
        *saida = {m->windowTitle().toStdString(), m->text().toStdString(), m->icon()};
        if (QAbstractButton* b = m->button(botao)) b->click();
        else m->done(botao);
    });
}

struct Caixa {
    std::string titulo, texto;
};

// Answers every message box and menu that opens while it lives: a box gets
// `botao` when it has it (else its default button), a menu the entry `escolha`
// (none: it closes). What was shown is kept.
class Respostas {
public:
    explicit Respostas(QMessageBox::StandardButton b = QMessageBox::Yes) : botao(b) {
        timer_.setInterval(0);
        QObject::connect(&timer_, &QTimer::timeout, [this] { olhar(); });
        timer_.start();
    }
    std::vector<Caixa> caixas;
    std::vector<std::vector<std::string>> menus;  // entry texts, "-" for a separator
    QMessageBox::StandardButton botao;
    std::string escolha;
    // Closes each box with Return, as a clerk does, in place of a click on `botao`.
    bool com_enter = false;

    std::vector<std::string> titulos() const {
        std::vector<std::string> out;
        for (const auto& c : caixas) out.push_back(c.titulo);
        return out;
    }
    std::vector<std::string> textos() const {
        std::vector<std::string> out;
        for (const auto& c : caixas) out.push_back(c.texto);
        return out;
    }

private:
    void olhar() {
        if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget());
            menu && !menu->property("respondido").toBool()) {
            menu->setProperty("respondido", true);
            std::vector<std::string> entradas;
            QAction* alvo = nullptr;
            for (QAction* a : menu->actions()) {
                entradas.push_back(a->isSeparator() ? "-" : a->text().toStdString());
                if (!a->isSeparator() && a->text().toStdString() == escolha) alvo = a;
            }
            menus.push_back(entradas);
            QTimer::singleShot(0, menu, [menu, alvo] {
                if (alvo) menu->setActiveAction(alvo);
                QTest::keyClick(menu, alvo ? Qt::Key_Return : Qt::Key_Escape);
            });
        }
        for (QWidget* top : QApplication::topLevelWidgets()) {
            auto* box = qobject_cast<QMessageBox*>(top);
            if (!box || !box->isVisible() || box->property("respondida").toBool()) continue;
            box->setProperty("respondida", true);
            caixas.push_back({box->windowTitle().toStdString(), box->text().toStdString()});
            if (com_enter) {
                QTimer::singleShot(0, box, [box] { QTest::keyClick(box, Qt::Key_Return); });
                continue;
            }
            QAbstractButton* b = box->button(botao);
            if (!b) b = box->defaultButton();
            if (!b && !box->buttons().isEmpty()) b = box->buttons().first();
            QTimer::singleShot(0, box, [b] {
                if (b) b->click();
            });
        }
    }
    QTimer timer_;
};

// Closes what a test left open (menus, dialogs, message boxes, other windows),
// so that the next test starts with only what it opens itself. `principal`,
// the main window, is left to its owner: closing it is the user's way out of
// the program and ends the event loops that follow.
inline void fechar_janelas_restantes(QWidget* principal) {
    for (int i = 0; i < 20; ++i) {
        QWidget* aberta = QApplication::activePopupWidget();
        if (!aberta) aberta = QApplication::activeModalWidget();
        if (!aberta || aberta == principal) break;
        aberta->close();
        QApplication::processEvents();
    }
    for (QWidget* top : QApplication::topLevelWidgets())
        if (top != principal && top->isVisible() && !qobject_cast<QMenu*>(top)) top->close();
    QApplication::processEvents();
}

}  // namespace gui_test
