/*
 * Binds a widget and a variable in both directions: a listener carries the variable's writes to
 * the widget, and the widget's change signal carries edits back. Each direction compares before
 * writing, which ends the echo after one round.
 */
#include "ui/kit/ui_var.hpp"

#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>

namespace ui {

namespace {

// Removes the variable's listener when the widget goes away.
template <class T>
void end_with_widget(QObject* widget, UiVar<T>& var, int listener_id) {
    // Holds the variable by reference, so the variable must still exist when the widget is
    // destroyed.
    QObject::connect(widget, &QObject::destroyed, [&var, listener_id] { var.remove_listener(listener_id); });
}

}  // namespace

void bind_check_box(QCheckBox* box, BoolVar& var) {
    if (!box) return;
    // Done before the signal is connected, so the first value is not written back.
    box->setChecked(var.get());
    QPointer<QCheckBox> guard(box);
    const int id = var.on_change([guard](const bool& v) {
        if (guard && guard->isChecked() != v) guard->setChecked(v);
    });
    end_with_widget(box, var, id);
    QObject::connect(box, &QCheckBox::toggled, box, [&var](bool checked) {
        // set() notifies even for an equal value; without this test, one write from code would
        // reach the listeners twice.
        if (var.get() != checked) var.set(checked);
    });
}

void bind_line_edit(QLineEdit* edit, StringVar& var) {
    if (!edit) return;
    edit->setText(QString::fromStdString(var.get()));
    QPointer<QLineEdit> guard(edit);
    const int id = var.on_change([guard](const std::string& v) {
        const QString text = QString::fromStdString(v);
        // Setting equal text again would move the cursor to the end while the user types.
        if (guard && guard->text() != text) guard->setText(text);
    });
    end_with_widget(edit, var, id);
    QObject::connect(edit, &QLineEdit::textChanged, edit, [&var](const QString& text) {
        std::string v = text.toStdString();
        if (var.get() != v) var.set(std::move(v));
    });
}

void bind_combo_box(QComboBox* box, StringVar& var) {
    if (!box) return;
    auto show = [](QComboBox* b, const std::string& v) {
        const int idx = b->findText(QString::fromStdString(v));
        // Text that is not an item gives -1: the box keeps its current item while the variable
        // holds the other text.
        if (idx >= 0 && idx != b->currentIndex()) b->setCurrentIndex(idx);
    };
    show(box, var.get());
    QPointer<QComboBox> guard(box);
    const int id = var.on_change([guard, show](const std::string& v) {
        if (guard) show(guard, v);
    });
    end_with_widget(box, var, id);
    QObject::connect(box, &QComboBox::currentTextChanged, box, [&var](const QString& text) {
        std::string v = text.toStdString();
        if (var.get() != v) var.set(std::move(v));
    });
}

}  // namespace ui
