#pragma once
// The Simple MAPI hand-over: the installed mail programs are the subkeys of the local machine's
// "SOFTWARE\Clients\Mail"; a message goes to one of them as a MIME draft (X-Unsent: 1) written
// to a private temporary folder, and the program's command is started with the draft's path as
// its last argument. The program's own compose window then shows the message.
#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

namespace mail {

// The installed mail programs, in the registry's order of their keys.
QStringList InstalledClients();
// The command line of an installed program: the default value of its "shell\open\command".
// Empty when the program or its command is missing.
QString ClientCommand(const QString& clientName);

// Raises rtl::EMailError ("La direccion de correo ... no es valida") unless the address is
// exactly one local@domain with none of , ; " ( ) : \ [ ] < > that would make a mail program
// read it as several addresses, a comment or a group, and no character that shows nothing or
// not as itself: blanks, controls, format characters (zero-width ones, direction controls),
// private use or unassigned code points, variation selectors. Letters beyond ASCII are taken,
// in the local part and in the domain.
void CheckAddress(const QString& address);

enum TJclEmailRecipKind { rkOriginator, rkTO, rkCC, rkBCC };

struct TJclEmailRecip {
    QString Address;
    QString Name;
    TJclEmailRecipKind Kind = rkTO;
    QString AddressType;  // "SMTP" when empty
};

class TJclEmailRecips {
public:
    // Appends one recipient; its position.
    int Add(const QString& Address, const QString& Name = QString(), TJclEmailRecipKind Kind = rkTO,
            const QString& AddressType = QString());
    int Count() const { return static_cast<int>(items_.size()); }
    const TJclEmailRecip& Items(int i) const;  // EListError outside 0 to Count() - 1
    void Clear() { items_.clear(); }

private:
    std::vector<TJclEmailRecip> items_;
};

// One message and its hand-over. Texts are Unicode here and cross to the mail program in the
// system's ANSI code page; attachment file names stay Unicode.
class TJclEmail {
public:
    // Lists the installed programs once, as the numbering of SelectedClientIndex.
    TJclEmail();

    TJclEmailRecips Recipients;
    QStringList Attachments;      // shown names; position i belongs to AttachmentFiles[i]
    QStringList AttachmentFiles;  // the files attached
    QString Subject;
    QString Body;
    bool HtmlBody = false;
    int SelectedClientIndex = -1;  // position in ClientNames
    // The installed programs as listed when the message object was made: a program installed or
    // removed since does not shift the numbering.
    QStringList ClientNames;

    // Empties recipients, attachments, subject and body; the chosen program stays.
    void Clear();

    // Hands the message to the selected program with its compose window; true when the
    // program started. A failure (no program, a position outside the list, a program without
    // a command or one that cannot start, an attachment that is missing, an address a mail
    // header cannot hold) raises rtl::EMailError naming it, and no draft is left behind.
    bool Send();
};

// The draft that Send hands over, built by GMime: "X-Unsent: 1", the text part first and then
// every attachment in order, each under its shown name (the file's own name when the shown
// name is empty or the file's path). Texts go through the system's ANSI code page; control
// characters in header texts become blanks. Addresses keep every letter: the local part in
// UTF-8, a domain beyond ASCII in its ASCII ("xn--") form. Reads the attached files; raises rtl::EMailError as
// Send does for an attachment or address it cannot hold.
QByteArray ComposeDraft(const TJclEmail& message);

} // namespace mail
