// The platform's real dialogs on a Spanish desktop: the file dialog and the folder picker in
// Qt's Spanish, the message boxes with their own captions, the tool's texts as given.
#include "platform/ui/dialogs.h"
#include "tests/common/modal.h"

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QLabel>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QScopeGuard>
#include <QtTest>

namespace {

// Gathers the captions of visible buttons inside a QDialogButtonBox, sorted so that the comparison
// does not depend on layout order. Hidden buttons and buttons elsewhere in the dialog are left
// out.
QStringList buttonTexts(const QWidget* w)
{
    QStringList out;
    for (const QAbstractButton* b : w->findChildren<QAbstractButton*>())
        if (qobject_cast<const QDialogButtonBox*>(b->parentWidget()) && b->isVisible()) out << b->text();
    out.sort();
    return out;
}

} // namespace

class TestUiDialogs : public QObject {
    Q_OBJECT

private slots:
    void initTestCase()
    {
        // Set before the translations load, since every later test expects Spanish texts.
        QLocale::setDefault(QLocale(QLocale::Spanish, QLocale::Uruguay));
        ui::LoadPlatformTranslations();
    }

    void folderPickerSpeaksSpanish()
    {
        QString titulo, verEn;
        QStringList botones;
        // The callback only reads the dialog, and SelectDirectory returning false confirms that it
        // was not accepted.
        testenv::whenShown<QFileDialog>([&](QFileDialog* d) {
            titulo = d->windowTitle();
            // lookInLabel is the object name in Qt's own widget-based file dialog, so this lookup
            // also needs that dialog rather than a native one.
            verEn = d->findChild<QLabel*>(QStringLiteral("lookInLabel"))->text();
            botones = buttonTexts(d);
        });
        QString folder;
        QVERIFY(!ui::SelectDirectory(nullptr, QStringLiteral("Seleccione la carpeta PDF"), &folder));
        QCOMPARE(titulo, QStringLiteral("Seleccione la carpeta PDF"));
        QCOMPARE(verEn, QStringLiteral("Ver en:"));
        // Only Cancelar is required here, and the full list is printed if it is missing.
        QVERIFY2(botones.contains(QStringLiteral("Cancelar")), qPrintable(botones.join('|')));
    }

    void fileDialogSpeaksSpanish()
    {
        QStringList botones, filtros;
        testenv::whenShown<QFileDialog>([&](QFileDialog* d) {
            botones = buttonTexts(d);
            auto* combo = d->findChild<QComboBox*>(QStringLiteral("fileTypeCombo"));
            for (int i = 0; combo && i < combo->count(); ++i) filtros << combo->itemText(i);
        });
        QString file;
        // The filter takes a description, then '|', then patterns split by ';', and only the
        // description appears in the combo.
        QVERIFY(!ui::OpenDialogExecute(nullptr, QStringLiteral("Excel Files (*.xls, *.xlsx)|*.xls;*.xlsx"), &file));
        // The accept caption keeps its '&' mnemonic marker.
        QCOMPARE(botones, (QStringList{"&Abrir", "Cancelar"}));
        QCOMPARE(filtros, QStringList{"Excel Files (*.xls, *.xlsx)"});
    }

    void messageBoxesKeepTheirCaptions_data()
    {
        QTest::addColumn<int>("buttons");
        QTest::addColumn<QStringList>("captions");
        QTest::addColumn<QString>("press");
        QTest::addColumn<int>("result");
        QTest::newRow("error box") << int(ui::mbOK) << QStringList{"OK"} << "OK" << int(ui::mrOk);
        // Button flags are OR-ed into one int, and every row passes mbOK as the default button.
        QTest::newRow("confirmation, OK") << int(ui::mbNo | ui::mbOK) << QStringList{"&No", "OK"} << "OK" << int(ui::mrOk);
        QTest::newRow("confirmation, No") << int(ui::mbNo | ui::mbOK) << QStringList{"&No", "OK"} << "&No" << int(ui::mrNo);
    }
    void messageBoxesKeepTheirCaptions()
    {
        QFETCH(int, buttons);
        QFETCH(QStringList, captions);
        QFETCH(QString, press);
        QFETCH(int, result);
        QStringList shown;
        QString text;
        testenv::whenShown<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            shown = buttonTexts(box);
            // Clicking the button whose caption equals press closes the box, and MessageDlg
            // returns the matching mr value.
            for (QAbstractButton* b : box->buttons())
                if (b->text() == press) b->click();
        });
        QCOMPARE(ui::MessageDlg(QStringLiteral("Esta seguro que desea eliminar esta empresa ?"), ui::TMsgDlgType::mtWarning,
                                buttons, ui::mbOK),
                 result);
        // The text comes through unchanged, including the blank before '?'.
        QCOMPARE(text, QStringLiteral("Esta seguro que desea eliminar esta empresa ?"));
        QCOMPARE(shown, captions);
    }

    // A window manager centres the title between its decorations; with three buttons of 24
    // pixels each side, a box narrower than the title plus 144 pixels cuts it ("tr... ma").
    void messageBoxShowsItsWholeTitle_data()
    {
        QTest::addColumn<QString>("shows");  // "plain", "error display" or "error box"
        QTest::addColumn<QString>("appName");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("title");
        QTest::newRow("finished") << "plain" << "tramiteLuma" << "Proceso finalizado" << "tramiteLuma";
        QTest::newRow("one word") << "error display" << "tramiteLuma" << "Listo" << "tramiteLuma";
        // A MessageDlg error box is titled "Error" whatever the application name is, and its text
        // may be empty.
        QTest::newRow("error box") << "error box" << "tramiteLuma" << "" << "Error";
        // With a long name the title is the widest element, so the box itself has to widen to fit
        // it.
        QTest::newRow("title longer than any line")
            << "plain" << QStringLiteral("tramiteLuma – licencias de importación de vehículos usados") << "Hecho"
            << QStringLiteral("tramiteLuma – licencias de importación de vehículos usados");
    }
    void messageBoxShowsItsWholeTitle()
    {
        QFETCH(QString, shows);
        QFETCH(QString, appName);
        QFETCH(QString, text);
        QFETCH(QString, title);
        const QString before = QApplication::applicationName();
        QApplication::setApplicationName(appName);
        // The guard restores the name even when a QCOMPARE returns early.
        const auto restore = qScopeGuard([&] { QApplication::setApplicationName(before); });
        QString shownTitle;
        int width = 0;
        testenv::whenShown<QMessageBox>([&](QMessageBox* box) {
            shownTitle = box->windowTitle();
            width = box->width();
            // Clicking OK ends the box so that the call below returns.
            box->button(QMessageBox::Ok)->click();
        });
        if (shows == "plain") ui::ShowMessage(text);
        else if (shows == "error display") ui::ShowErrorMessage(text);
        else ui::MessageDlg(text, ui::TMsgDlgType::mtError, ui::mbOK);
        QCOMPARE(shownTitle, title);
        // The title is measured in the bold title-bar font that Qt gives the QMdiSubWindowTitleBar
        // class.
        QFont font = QApplication::font("QMdiSubWindowTitleBar");
        font.setBold(true);
        // 2 × 3 × 24 = 144 pixels are added for the buttons, so a title 100 pixels wide needs a
        // box at least 244 pixels wide.
        const int needed = QFontMetrics(font).horizontalAdvance(title) + 2 * 3 * 24;
        QVERIFY2(width >= needed, qPrintable(QStringLiteral("%1 < %2").arg(width).arg(needed)));
    }
};

QTEST_MAIN(TestUiDialogs)
#include "test_ui_dialogs.moc"
