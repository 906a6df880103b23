#include "window.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QGuiApplication>
#include <QMargins>
#include <QScreen>
#include <QWidget>
#include <QWindow>

namespace ui {

namespace {

// Centres its window when first shown. The frame's size is known only once the window system
// has made the window (and under some window managers only after it is mapped), so the
// position is set again while the frame that is known changes, until the window is settled.
class CenterWhenShown : public QObject {
public:
    explicit CenterWhenShown(QWidget* w) : QObject(w), w_(w) { w->installEventFilter(this); }

    bool eventFilter(QObject*, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::Show:
            if (!shown_) {
                shown_ = true;
                center();
            }
            break;
        case QEvent::Move:
        case QEvent::Resize:
        case QEvent::Expose:
        case QEvent::WindowActivate:
            if (shown_ && !settled_ && margins() != used_) center();
            break;
        default:
            break;
        }
        return false;
    }

private:
    QMargins margins() const { return w_->windowHandle() ? w_->windowHandle()->frameMargins() : QMargins(); }

    void center()
    {
        const QScreen* screen = w_->screen() ? w_->screen() : QGuiApplication::primaryScreen();
        if (!screen) return;
        used_ = margins();
        settled_ = !used_.isNull();
        QRect frame(QPoint(0, 0), w_->size().grownBy(used_));
        frame.moveCenter(screen->availableGeometry().center());
        // The client area sits inside the frame.
        w_->setGeometry(QRect(frame.topLeft() + QPoint(used_.left(), used_.top()), w_->size()));
    }

    QWidget* w_;
    QMargins used_;
    bool shown_ = false;
    bool settled_ = false;
};

// Takes no user input while installed: clicks, keys and wheel turns are dropped, a request to
// close the window is declined, and socket notifiers wait (what they start, an end request say,
// waits for the handler).
class NoInput : public QObject {
public:
    NoInput() { qApp->installEventFilter(this); }
    ~NoInput() override { qApp->removeEventFilter(this); }

    bool eventFilter(QObject*, QEvent* e) override
    {
        switch (e->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::NonClientAreaMouseButtonPress:
        case QEvent::NonClientAreaMouseButtonRelease:
        case QEvent::NonClientAreaMouseButtonDblClick:
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::Shortcut:
        case QEvent::Wheel:
        case QEvent::ContextMenu:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::TabletPress:
        case QEvent::TabletRelease:
            return true;
        case QEvent::SockAct:
        case QEvent::SockClose:
            return true;  // the descriptor stays ready: its notifier fires once the handler is done
        case QEvent::Close:
            e->ignore();
            return true;
        default:
            return false;
        }
    }
};

} // namespace

void CenterOnScreen(QWidget* window)
{
    new CenterWhenShown(window);
}

void RepaintNow(QWidget* window)
{
    window->repaint();
    const NoInput noInput;
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

} // namespace ui
