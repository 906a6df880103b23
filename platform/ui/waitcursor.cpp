/*
 * Pushes the busy cursor as an application override at most once per object, popping it on Hide or
 * destruction.
 */
#include "waitcursor.h"

#include <QCursor>
#include <QGuiApplication>

namespace ui {

WaitCursor::~WaitCursor()
{
    Hide();
}

void WaitCursor::Show()
{
    if (shown_ || !qGuiApp) return;
    QGuiApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    shown_ = true;
}

void WaitCursor::Hide()
{
    if (!shown_) return;
    if (qGuiApp) QGuiApplication::restoreOverrideCursor();
    shown_ = false;
}

} // namespace ui
