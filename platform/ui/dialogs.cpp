#include "dialogs.h"

#include "platform/rtl/errors.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFontMetrics>
#include <QGridLayout>
#include <QLibraryInfo>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QSpacerItem>
#include <QTranslator>

#include <algorithm>
#include <deque>
#include <functional>
#include <variant>

namespace ui {

namespace {

struct Cancel {};
struct Path { QString value; };
using Answer = std::variant<int, Path, Cancel>;

struct Script {
    bool enabled = false;
    std::deque<Answer> answers;
    QList<testing::Shown> shown;
};

Script& script()
{
    static Script s;
    return s;
}

bool nextAnswer(Answer* a)
{
    Script& s = script();
    if (s.answers.empty()) return false;
    *a = s.answers.front();
    s.answers.pop_front();
    return true;
}

QMessageBox::Icon iconOf(TMsgDlgType t)
{
    switch (t) {
    case TMsgDlgType::mtWarning: return QMessageBox::Warning;
    case TMsgDlgType::mtError: return QMessageBox::Critical;
    case TMsgDlgType::mtInformation: return QMessageBox::Information;
    case TMsgDlgType::mtConfirmation: return QMessageBox::Question;
    case TMsgDlgType::mtCustom: break;
    }
    return QMessageBox::NoIcon;
}

QString titleOf(TMsgDlgType t)
{
    switch (t) {
    case TMsgDlgType::mtWarning: return QStringLiteral("Advertencia");
    case TMsgDlgType::mtError: return QStringLiteral("Error");
    case TMsgDlgType::mtInformation: return QStringLiteral("Información");
    case TMsgDlgType::mtConfirmation: return QStringLiteral("Confirmar");
    case TMsgDlgType::mtCustom: break;
    }
    return QApplication::applicationName();
}

int resultOf(int button)
{
    switch (button) {
    case mbYes: return mrYes;
    case mbNo: return mrNo;
    case mbOK: return mrOk;
    case mbCancel: return mrCancel;
    }
    return mrNone;
}

// The box is at least as wide as its title bar needs, as the platform's boxes widen to their
// caption: the title in the title bar's font, bold as window managers mostly draw it, and room
// for the decorations. A centred title keeps clear of the buttons on both sides, so the room is
// three buttons each side (the window's icon or menu; minimise, maximise, close), a button being
// 24 pixels or one and a half lines of the title's text when that is more, and a line's height
// of margins: about 160 pixels at common sizes. Qt's own 50 pixels hold barely two buttons, and
// a short message's box cut its title ("tr... ma").
void widenToTitle(QMessageBox& box, const QString& title)
{
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    if (!grid) return;
    QFont font = QApplication::font("QMdiSubWindowTitleBar");
    font.setBold(true);
    const QFontMetrics fm(font);
    const int button = std::max(24, fm.height() * 3 / 2);
    const int need = fm.horizontalAdvance(title) + 6 * button + fm.height();
    const QMargins margins = grid->contentsMargins();
    // A spacer across the first row: the box's own sizing then keeps the width.
    grid->addItem(new QSpacerItem(need - margins.left() - margins.right(), 0, QSizePolicy::Minimum, QSizePolicy::Minimum),
                  0, 0, 1, grid->columnCount());
}

// The platform's box: buttons in its fixed order, the default one focused.
int showBox(const QString& title, const QString& msg, TMsgDlgType type, int buttons, int defaultButton)
{
    QMessageBox box(iconOf(type), title, msg, QMessageBox::NoButton, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    // The captions are the box's own, not translated with the platform's dialogs.
    struct B { int flag; QMessageBox::StandardButton std; const char* caption; };
    const B order[] = {{mbYes, QMessageBox::Yes, "&Yes"}, {mbNo, QMessageBox::No, "&No"},
                       {mbOK, QMessageBox::Ok, "OK"}, {mbCancel, QMessageBox::Cancel, "Cancel"}};
    QList<QPair<QAbstractButton*, int>> made;
    for (const B& b : order) {
        if (!(buttons & b.flag)) continue;
        QPushButton* pb = box.addButton(b.std);
        pb->setText(QString::fromLatin1(b.caption));
        made.append({pb, b.flag});
        if (b.flag == defaultButton) box.setDefaultButton(pb);
    }
    if (made.size() == 1 && !defaultButton) box.setDefaultButton(static_cast<QPushButton*>(made.front().first));
    widenToTitle(box, title);
    box.exec();
    for (const auto& m : made)
        if (box.clickedButton() == m.first) return resultOf(m.second);
    return mrCancel;
}

int defaultResult(int buttons, int defaultButton)
{
    if (defaultButton) return resultOf(defaultButton);
    for (int b : {mbOK, mbYes, mbNo, mbCancel})
        if (buttons == b) return resultOf(b);
    return mrCancel;
}

int boxOrAnswer(testing::Kind kind, const QString& title, const QString& msg, TMsgDlgType type, int buttons, int defaultButton)
{
    Script& s = script();
    if (!s.enabled) return showBox(title, msg, type, buttons, defaultButton);
    testing::Shown shown{kind, msg, type, buttons, defaultButton, true};
    int result = mrCancel;
    Answer a;
    if (!nextAnswer(&a)) {
        shown.answered = false;
        result = defaultResult(buttons, defaultButton);
    } else if (const int* r = std::get_if<int>(&a)) {
        result = *r;
    }
    s.shown.append(shown);
    return result;
}

// A file or folder answer: true with the path, false when cancelled.
bool pathOrAnswer(testing::Kind kind, const QString& text, QString* out, const std::function<QString()>& real)
{
    Script& s = script();
    if (!s.enabled) {
        const QString chosen = real();
        if (chosen.isEmpty()) return false;
        *out = chosen;
        return true;
    }
    testing::Shown shown{kind, text};
    Answer a = Cancel{};
    if (!nextAnswer(&a)) shown.answered = false;
    s.shown.append(shown);
    if (const Path* p = std::get_if<Path>(&a)) {
        *out = p->value;
        return true;
    }
    return false;
}

} // namespace

int MessageDlg(const QString& msg, TMsgDlgType type, int buttons, int defaultButton)
{
    return boxOrAnswer(testing::Kind::Message, titleOf(type), msg, type, buttons, defaultButton);
}

void ShowMessage(const QString& msg)
{
    boxOrAnswer(testing::Kind::Plain, QApplication::applicationName(), msg, TMsgDlgType::mtCustom, mbOK, mbOK);
}

bool OpenDialogExecute(QWidget* parent, const QString& filter, QString* fileName)
{
    return pathOrAnswer(testing::Kind::OpenFile, filter, fileName, [&] {
        // "Description|*.a;*.b" becomes Qt's "Description (*.a *.b)"; the dialog shows the
        // description alone, which names its patterns already.
        QStringList qtFilters;
        const QStringList parts = filter.split(QLatin1Char('|'));
        for (int i = 0; i + 1 < parts.size(); i += 2) {
            QString patterns = parts[i + 1];
            patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
            qtFilters << parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
        }
        QFileDialog dlg(parent);
        dlg.setFileMode(QFileDialog::ExistingFile);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setOption(QFileDialog::DontUseNativeDialog, true);
        dlg.setOption(QFileDialog::HideNameFilterDetails, true);
        dlg.setNameFilters(qtFilters);
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
        return dlg.selectedFiles().constFirst();
    });
}

bool SelectDirectory(QWidget* parent, const QString& caption, QString* folder)
{
    return pathOrAnswer(testing::Kind::Folder, caption, folder, [&] {
        QFileDialog dlg(parent, caption);
        dlg.setFileMode(QFileDialog::Directory);
        dlg.setOption(QFileDialog::ShowDirsOnly, true);
        dlg.setOption(QFileDialog::DontUseNativeDialog, true);
        dlg.setOption(QFileDialog::ReadOnly, true);  // no button for making a folder
        dlg.setDirectory(QDir::rootPath());
        if (dlg.exec() != QDialog::Accepted || dlg.selectedFiles().isEmpty()) return QString();
        return dlg.selectedFiles().constFirst();
    });
}

void LoadPlatformTranslations()
{
    auto* qt = new QTranslator(QCoreApplication::instance());
    if (qt->load(QLocale(), QStringLiteral("qtbase"), QStringLiteral("_"),
                 QLibraryInfo::path(QLibraryInfo::TranslationsPath)))
        QCoreApplication::installTranslator(qt);
    else
        delete qt;  // no translation for this language: the dialogs stay in English
}

void ShowErrorMessage(const QString& message)
{
    boxOrAnswer(testing::Kind::Error, QApplication::applicationName(), message, TMsgDlgType::mtError, mbOK, mbOK);
}

void ShowException(const std::exception& e)
{
    if (const auto* r = dynamic_cast<const rtl::Exception*>(&e)) ShowErrorMessage(r->Message());
    else ShowErrorMessage(QString::fromLocal8Bit(e.what()));
}

namespace testing {

void enable() { script().enabled = true; }
void disable()
{
    script() = Script{};
}
void answer(int modalResult) { script().answers.push_back(modalResult); }
void answerFile(const QString& path) { script().answers.push_back(Path{path}); }
void answerFolder(const QString& path) { script().answers.push_back(Path{path}); }
void answerCancel() { script().answers.push_back(Cancel{}); }
QList<Shown> takeShown()
{
    QList<Shown> out;
    out.swap(script().shown);
    return out;
}

} // namespace testing

} // namespace ui
