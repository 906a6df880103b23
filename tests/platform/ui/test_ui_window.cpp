// Repainting at once while a handler runs on: window-system events and timers go through, user
// input, the window manager's close and socket notifiers wait or are refused.
#include "platform/ui/window.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPushButton>
#include <QSocketNotifier>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>
#include <QtTest>

#include <unistd.h>

class TestUiWindow : public QObject {
    Q_OBJECT

private slots:
    // Clicks posted before RepaintNow reach the button neither during the call nor afterwards,
    // while a queued timer still fires inside it.
    void repaintNowTakesNoInput()
    {
        QWidget w;
        auto* button = new QPushButton(QStringLiteral("Procesar"), &w);
        (new QVBoxLayout(&w))->addWidget(button);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        int clicks = 0;
        connect(button, &QPushButton::clicked, this, [&] { ++clicks; });

        bool timer = false;
        // A zero-delay timer queued before RepaintNow must already have run when RepaintNow
        // returns.
        QTimer::singleShot(0, this, [&] { timer = true; });
        const QPoint at = button->rect().center();
        // The press and release are posted, not sent, so they wait in the queue until events are
        // processed.
        for (const QEvent::Type t : {QEvent::MouseButtonPress, QEvent::MouseButtonRelease})
            QCoreApplication::postEvent(button, new QMouseEvent(t, at, button->mapToGlobal(at), Qt::LeftButton,
                                                                t == QEvent::MouseButtonPress ? Qt::LeftButton : Qt::NoButton,
                                                                Qt::NoModifier));
        ui::RepaintNow(&w);
        QVERIFY(timer);
        QCOMPARE(clicks, 0);
        // Running the queue now would deliver any input that RepaintNow had only held back.
        QCoreApplication::processEvents();
        QCOMPARE(clicks, 0);  // dropped, not kept for later
    }

    void repaintNowDeclinesClosing()
    {
        QWidget w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QTimer::singleShot(0, this, [&] { w.windowHandle()->close(); });  // as the frame's close box
        ui::RepaintNow(&w);
        // The close request made during RepaintNow is refused, not deferred, so the window stays
        // shown.
        QVERIFY(w.isVisible());
        QVERIFY(w.close());  // afterwards it closes as ever
    }

    void repaintNowLeavesSocketNotifiersWaiting()
    {
        QWidget w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        int fds[2];
        QCOMPARE(::pipe(fds), 0);
        // One byte in the pipe makes the read end ready before RepaintNow starts.
        QCOMPARE(::write(fds[1], "x", 1), ssize_t(1));
        QSocketNotifier notifier(fds[0], QSocketNotifier::Read);
        int activated = 0;
        connect(&notifier, &QSocketNotifier::activated, this, [&] {
            ++activated;
            // Disabling prevents repeated activations, since the byte is never read.
            notifier.setEnabled(false);
        });
        ui::RepaintNow(&w);
        // RepaintNow does not serve the notifier. QTRY_COMPARE then runs the event loop until the
        // notifier fires once.
        QCOMPARE(activated, 0);
        QTRY_COMPARE(activated, 1);
        ::close(fds[0]);
        ::close(fds[1]);
    }
};

QTEST_MAIN(TestUiWindow)
#include "test_ui_window.moc"
