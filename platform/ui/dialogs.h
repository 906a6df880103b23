#pragma once
// Modal interactions of the platform: message boxes, the file dialog, the folder picker and the
// default error display. Tests answer them in place of a person (ui::testing).
#include <QList>
#include <QString>

#include <exception>
#include <utility>

class QWidget;

namespace ui {

enum class TMsgDlgType { mtWarning, mtError, mtInformation, mtConfirmation, mtCustom };

// Buttons as a set of flags, and the modal results they give.
enum TMsgDlgBtn : int { mbYes = 1, mbNo = 2, mbOK = 4, mbCancel = 8 };
enum ModalResult : int { mrNone = 0, mrOk = 1, mrCancel = 2, mrYes = 6, mrNo = 7 };

// Shows msg modally with the given buttons; the default button is focused. Returns the modal
// result of the button chosen, mrCancel when the box is closed in any other way.
int MessageDlg(const QString& msg, TMsgDlgType type, int buttons, int defaultButton = 0);
// A plain message with one OK button.
void ShowMessage(const QString& msg);

// The open dialog: filter in the form "Description|*.a;*.b"; true and the chosen path when a
// file was chosen.
bool OpenDialogExecute(QWidget* parent, const QString& filter, QString* fileName);
// The folder picker, starting with no folder selected; true and the chosen folder's full path.
bool SelectDirectory(QWidget* parent, const QString& caption, QString* folder);

// Loads Qt's own translations for the user's locale (the default QLocale, the system's unless
// set), so that the file dialog and the folder picker speak the desktop's language. The
// message boxes keep their own captions ("OK", "No") whatever the language.
void LoadPlatformTranslations();

// The default error display: an error box with the failure's message.
void ShowException(const std::exception& e);
void ShowErrorMessage(const QString& message);

// Runs a handler; any exception is shown in the default error display and goes no further.
template <class F>
void guard(F&& handler)
{
    try {
        std::forward<F>(handler)();
    } catch (const std::exception& e) {
        ShowException(e);
    } catch (...) {
        ShowErrorMessage(QStringLiteral("Error desconocido"));
    }
}

namespace testing {

enum class Kind { Message, Plain, OpenFile, Folder, Error };

struct Shown {
    Kind kind;
    QString text;            // message text, dialog filter or picker title
    TMsgDlgType type = TMsgDlgType::mtCustom;
    int buttons = 0;
    int defaultButton = 0;
    bool answered = true;    // false when no answer was queued
};

// From now on no dialog is shown on screen: each takes the next queued answer and is recorded.
// Without a queued answer a message box takes its default button (OK for a single one) and
// a dialog or picker is cancelled.
void enable();
void disable();
void answer(int modalResult);
void answerFile(const QString& path);
void answerFolder(const QString& path);
void answerCancel();
QList<Shown> takeShown();  // what was shown since the last call, oldest first

} // namespace testing

} // namespace ui
