#pragma once
// The mail unit: the program's own mail setting, a message's recipients and attachments, and
// the mail client that hands a message to the user's mail program (its compose window) or, for
// Outlook, composes it there through automation.
#include "platform/mail/mail.h"
#include "platform/rtl/collection.h"

#include <QString>
#include <QStringList>

#include <memory>

class QComboBox;
class QObject;

namespace Obj_MapiMail {

// One string value of "Software\Tarvelo\<program>" below the current user, <program> being the
// executable's name without folder and extension ("TOMBEL" for "VESTRA"). The read creates
// nothing and leaves value empty when the key or the value is missing; the write creates the key.
void get_key_value_CURRENT_USER(const QString& clave, QString& value);
void set_key_value_CURRENT_USER(const QString& clave, const QString& value);

// The program name that the mail setting's key is named after, from an executable's path;
// empty when the file name is nothing but its extension.
QString ProgramName(const QString& executablePath);

class TRecipient {
public:
    QString email;
    QString Name;
};

class TRecipients : public rtl::TCollection<TRecipient> {
public:
    TRecipient* add();
    // Nothing for an empty address; otherwise the address trimmed, and the name trimmed (the
    // address as passed when the name is empty). An address that is not one local@domain, or
    // holds a character that shows nothing (zero-width, direction controls), is refused with
    // rtl::EMailError and nothing is appended.
    void AddMail(const QString& Email, const QString& Name);
    TRecipient* get_item(int i) const;
};

class TAttachment {
public:
    QString FileName;
    QString DisplayName;
};

class TAttachments : public rtl::TCollection<TAttachment> {
public:
    TAttachment* add();
    // Appends the file as passed, shown under DisplayName, or under the file's path when empty.
    void AddAttachment(const QString& FileName, const QString& DisplayName);
    TAttachment* get_item(int i) const;
};

class TMailClient {
public:
    mail::TJclEmail SimpleMapiMail;
    QString fSubject;
    std::shared_ptr<QStringList> fBody;
    int fClientIndex = -1;
    QStringList FMailClients;
    TAttachments fAttachments;
    TRecipients fTo;
    TRecipients fCC;
    TRecipients fBCC;

    // Lists the installed mail programs and picks the stored choice, or the first program.
    TMailClient();
    ~TMailClient();
    TMailClient(const TMailClient&) = delete;
    TMailClient& operator=(const TMailClient&) = delete;

    QString Subject() const { return fSubject; }
    void setSubject(const QString& value) { fSubject = value; }
    QStringList& Body() const { return *fBody; }
    // The list itself is taken, not copied: later changes to it are the body. Null: an empty one.
    void setBody(std::shared_ptr<QStringList> value);
    TAttachments& AttachmentFiles() { return fAttachments; }
    TRecipients& MailTo() { return fTo; }
    TRecipients& MailCC() { return fCC; }
    TRecipients& MailBCC() { return fBCC; }

    // Empties attachments, body and recipients; subject and chosen program stay.
    void Clear();
    // Fills the combo with the installed programs, selects the chosen one and from then on
    // stores every selection the user makes.
    void Cargo_Combo_Programas(QComboBox* Combo);
    // Stores the combo's selection as the chosen program; rtl::EInvalidCast for another sender.
    void ProgramasChange(QObject* Sender);
    // Hands the message to the chosen program: through automation when its name holds
    // "OUTLOOK", otherwise as a draft to the program itself.
    bool Send();
    bool SendMailMapi();
    // True when Outlook displayed the mail; false when composing it failed (nothing shown).
    bool SendMailOutlook();
    // True when an automation server registered under ClassName is running.
    static bool HaveActiveOleObject(const QString& ClassName);

private:
    QString bodyText() const;

    std::unique_ptr<QObject> fContext;  // ends the combo's tie to this client with the client
};

// The one mail client, created when the unit starts and kept to the end of the process.
extern TMailClient* MapiMail;

void initialization();
void finalization();

} // namespace Obj_MapiMail
