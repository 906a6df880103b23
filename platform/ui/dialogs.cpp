#include "dialogs.h"

#include "platform/rtl/errors.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>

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

// The platform's box: buttons in its fixed order, the default one focused.
int showBox(const QString& title, const QString& msg, TMsgDlgType type, int buttons, int defaultButton)
{
    QMessageBox box(iconOf(type), title, msg, QMessageBox::NoButton, QApplication::activeWindow());
    box.setTextFormat(Qt::PlainText);
    struct B { int flag; QMessageBox::StandardButton std; };
    const B order[] = {{mbYes, QMessageBox::Yes}, {mbNo, QMessageBox::No}, {mbOK, QMessageBox::Ok}, {mbCancel, QMessageBox::Cancel}};
    QList<QPair<QAbstractButton*, int>> made;
    for (const B& b : order) {
        if (!(buttons & b.flag)) continue;
        QPushButton* pb = box.addButton(b.std);
        made.append({pb, b.flag});
        if (b.flag == defaultButton) box.setDefaultButton(pb);
    }
    if (made.size() == 1 && !defaultButton) box.setDefaultButton(static_cast<QPushButton*>(made.front().first));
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
        // "Description|*.a;*.b" becomes Qt's "Description (*.a *.b)".
        QString qtFilter;
        const QStringList parts = filter.split(QLatin1Char('|'));
        for (int i = 0; i + 1 < parts.size(); i += 2) {
            if (!qtFilter.isEmpty()) qtFilter += QStringLiteral(";;");
            QString patterns = parts[i + 1];
            patterns.replace(QLatin1Char(';'), QLatin1Char(' '));
            qtFilter += parts[i] + QStringLiteral(" (") + patterns + QLatin1Char(')');
        }
        return QFileDialog::getOpenFileName(parent, QString(), QString(), qtFilter);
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
