#pragma once
// Answering the modal dialogs a test opens: a zero-delay timer waits for the
// next modal widget of a type and hands it over, running inside the dialog's
// own event loop.

#include <QApplication>
#include <QMessageBox>
#include <QTimer>

#include <functional>
#include <string>

namespace gui_test {

// What a message box said.
struct Aviso {
    std::string titulo, texto;
    QMessageBox::Icon icone = QMessageBox::NoIcon;
};

// Waits (through zero-delay timers) for the next modal widget of type T and
// hands it to `fn`.
template <class T>
void quando_aparecer(std::function<void(T*)> fn, int tentativas = 500) {
    QTimer::singleShot(0, [fn, tentativas] {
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
        m->button(botao)->click();
    });
}

}  // namespace gui_test
