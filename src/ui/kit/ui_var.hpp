#pragma once
// Observable values shared between a widget and the code around it: the check
// box of a keep flag, the text of the species box, the GTA filter menu. Code
// reads and writes the value; the widget bound to it follows, and the value
// follows the widget. Every write notifies the listeners, also when the value
// does not change, so a listener sees each assignment. UI thread only.

#include <QPointer>

#include <functional>
#include <map>
#include <string>
#include <utility>

class QCheckBox;
class QComboBox;
class QLineEdit;

namespace ui {

template <class T>
class UiVar {
public:
    using Listener = std::function<void(const T&)>;

    UiVar() = default;
    explicit UiVar(T value) : value_(std::move(value)) {}
    UiVar(const UiVar&) = delete;
    UiVar& operator=(const UiVar&) = delete;

    const T& get() const { return value_; }

    void set(T value) {
        value_ = std::move(value);
        // A listener may add or remove listeners: walk a copy.
        auto listeners = listeners_;
        for (auto& [id, fn] : listeners) {
            if (listeners_.count(id)) fn(value_);
        }
    }

    // Returns an id for remove_listener.
    int on_change(Listener fn) {
        const int id = ++last_id_;
        listeners_.emplace(id, std::move(fn));
        return id;
    }
    void remove_listener(int id) { listeners_.erase(id); }

private:
    T value_{};
    std::map<int, Listener> listeners_;
    int last_id_ = 0;
};

using BoolVar = UiVar<bool>;
using StringVar = UiVar<std::string>;

// Two-way bindings; the widget takes the variable's value at once. A binding
// ends with the widget (the variable may live longer).
void bind_check_box(QCheckBox* box, BoolVar& var);
void bind_line_edit(QLineEdit* edit, StringVar& var);
// The box shows the variable's text when it is one of its items.
void bind_combo_box(QComboBox* box, StringVar& var);

}  // namespace ui
