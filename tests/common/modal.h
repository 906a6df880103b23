#pragma once
// Checks made on a real modal window while its modal loop runs.
#include <QApplication>
#include <QPointer>
#include <QScopeGuard>
#include <QTimer>
#include <QWidget>

#include <functional>

namespace testenv {

// Runs fn on the next modal window of class W once it is shown; closes the window afterwards
// if fn left it open, so a failed check never leaves a modal loop running.
template <class W>
void whenShown(std::function<void(W*)> fn)
{
    QTimer::singleShot(5, [fn] {
        W* w = qobject_cast<W*>(QApplication::activeModalWidget());
        if (!w || !w->isVisible()) {
            whenShown<W>(fn);
            return;
        }
        const QPointer<W> alive(w);
        const auto close = qScopeGuard([alive] {
            if (alive && alive->isVisible()) alive->close();
        });
        fn(w);
    });
}

} // namespace testenv
