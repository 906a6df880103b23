/*
 * Holds one mail message, with its recipients, attachments, subject and body lines, and hands it
 * to the user's mail program. The program is chosen from the installed ones and remembered per
 * user in the registry, under a key made from the executable's name. Send goes through Outlook
 * automation when the chosen name contains OUTLOOK, where it only displays the mail, and through
 * simple MAPI otherwise. One instance is created when the unit starts.
 */
#include "Obj_MapiMail.h"

#include "platform/automation/automation.h"
#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/files.h"
#include "platform/rtl/text.h"
#include "platform/ui/dialogs.h"

#include <QComboBox>
#include <QObject>

#include <algorithm>

namespace Obj_MapiMail {

// Created by initialization and never deleted.
TMailClient* MapiMail = nullptr;

namespace {

const QString mailClientValue = QStringLiteral("MailClient");
const QString outlookProgId = QStringLiteral("Outlook.Application");

// An empty program name gives an empty key, which makes both registry helpers do nothing.
QString settingsKey()
{
    const QString program = ProgramName(rtl::ExecutablePath());
    if (program.isEmpty()) return QString();
    return QStringLiteral("Software\\Tarvelo\\") + program;
}

} // namespace

QString ProgramName(const QString& executablePath)
{
    const QString name = rtl::WithoutExtension(rtl::ExtractFileName(executablePath));
    // One executable name is mapped to another program's name, in any letter case, so both read
    // and write the same settings.
    if (rtl::UpperAZ(name) == QLatin1String("VESTRA")) return QStringLiteral("TOMBEL");
    return name;
}

void get_key_value_CURRENT_USER(const QString& clave, QString& value)
{
    // Cleared first, so a missing key or value leaves it empty.
    value.clear();
    const QString key = settingsKey();
    if (key.isEmpty()) return;
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_CURRENT_USER;
    // Opened without creating, so reading never adds a key.
    if (!reg.OpenKey(key, false)) return;
    value = reg.ReadString(clave);
    reg.CloseKey();
}

void set_key_value_CURRENT_USER(const QString& clave, const QString& value)
{
    const QString key = settingsKey();
    if (key.isEmpty()) return;
    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_CURRENT_USER;
    // Opened with creation, so the first write makes the key.
    if (!reg.OpenKey(key, true)) return;
    reg.WriteString(clave, value);
    reg.CloseKey();
}

TRecipient* TRecipients::add()
{
    return Add();
}

void TRecipients::AddMail(const QString& Email, const QString& Name)
{
    // Only a completely empty address is ignored.
    if (Email.isEmpty()) return;
    const QString email = rtl::Trim(Email);
    // One mailbox per entry: a list, a group or a comment would reach more people than named,
    // and an invisible character would send the mail elsewhere than the user reads.
    if (!email.isEmpty()) mail::CheckAddress(email);
    TRecipient* r = add();
    r->email = email;
    r->Name = rtl::Trim(Name.isEmpty() ? Email : Name);
}

TRecipient* TRecipients::get_item(int i) const
{
    return Items(i);
}

TAttachment* TAttachments::add()
{
    return Add();
}

void TAttachments::AddAttachment(const QString& FileName, const QString& DisplayName)
{
    TAttachment* a = add();
    a->FileName = FileName;
    // With no display name, the file name is shown.
    a->DisplayName = DisplayName.isEmpty() ? FileName : DisplayName;
}

TAttachment* TAttachments::get_item(int i) const
{
    return Items(i);
}

TMailClient::TMailClient() : fBody(std::make_shared<QStringList>()), fContext(std::make_unique<QObject>())
{
    // The list of installed clients is read once here.
    FMailClients = mail::InstalledClients();
    // The hand-over numbers the programs as this list does, whatever is installed later.
    SimpleMapiMail.ClientNames = FMailClients;

    QString stored;
    get_key_value_CURRENT_USER(mailClientValue, stored);
    fClientIndex = -1;
    // The stored name is compared without regard to case, and an empty stored name never matches.
    // Without a match the first client is chosen, so the index stays -1 only when no client is
    // installed.
    for (int i = 0; i < FMailClients.size(); ++i) {
        if (FMailClients.at(i).compare(stored, Qt::CaseInsensitive) == 0 && !stored.isEmpty()) {
            fClientIndex = i;
            break;
        }
    }
    if (fClientIndex < 0 && !FMailClients.isEmpty()) fClientIndex = 0;
}

TMailClient::~TMailClient() = default;

void TMailClient::setBody(std::shared_ptr<QStringList> value)
{
    // A null body is replaced by an empty list, so fBody is never null for bodyText and Clear.
    fBody = value ? std::move(value) : std::make_shared<QStringList>();
}

void TMailClient::Clear()
{
    fAttachments.Clear();
    // The list is shared, so a body passed in through setBody is emptied for its caller too.
    fBody->clear();
    fTo.Clear();
    fCC.Clear();
    fBCC.Clear();
}

void TMailClient::Cargo_Combo_Programas(QComboBox* Combo)
{
    Combo->clear();
    Combo->clearEditText();
    Combo->addItems(FMailClients);
    // The index is -1 when no client is installed, which leaves nothing selected.
    Combo->setCurrentIndex(fClientIndex);
    // The combo's one change handler, as on the platform: whatever was attached goes.
    QObject::disconnect(Combo, &QComboBox::activated, nullptr, nullptr);
    QObject::connect(Combo, &QComboBox::activated, fContext.get(),
                     [this, Combo](int) { ui::guard([&] { ProgramasChange(Combo); }); });
}

void TMailClient::ProgramasChange(QObject* Sender)
{
    auto* combo = qobject_cast<QComboBox*>(Sender);
    if (!combo) throw rtl::EInvalidCast(QStringLiteral("Invalid class typecast"));
    const int index = combo->currentIndex();
    // The combo holds these names only; another position would name no program.
    if (index >= FMailClients.size())
        throw rtl::EListError(QStringLiteral("List index out of bounds (%1)").arg(index));
    fClientIndex = index;
    if (index >= 0) set_key_value_CURRENT_USER(mailClientValue, FMailClients.at(index));
}

bool TMailClient::Send()
{
    if (fClientIndex < 0) return SendMailMapi();
    // UpperAZ makes the match work whatever the letter case of the name.
    if (rtl::UpperAZ(FMailClients.at(fClientIndex)).contains(QLatin1String("OUTLOOK"))) return SendMailOutlook();
    return SendMailMapi();
}

QString TMailClient::bodyText() const
{
    QString text;
    // Every line ends with CR LF, the last one too.
    for (const QString& line : *fBody) text += line + QStringLiteral("\r\n");
    return text;
}

bool TMailClient::SendMailMapi()
{
    // Cleared on every send, so nothing carries over from an earlier message.
    SimpleMapiMail.Clear();
    if (fClientIndex < 0) {
        ui::MessageDlg(QStringLiteral("Falta definir el cliente de correo a utilizar (Outlook, Hotmail, Thunderbird, etc)"),
                       ui::TMsgDlgType::mtError, ui::mbOK);
        return false;
    }
    SimpleMapiMail.SelectedClientIndex = fClientIndex;
    // Each recipient is passed with its address, name and kind, and an empty fourth value.
    const auto addAll = [this](const TRecipients& list, mail::TJclEmailRecipKind kind) {
        for (int i = 0; i < list.Count(); ++i)
            SimpleMapiMail.Recipients.Add(list.get_item(i)->email, list.get_item(i)->Name, kind, QString());
    };
    addAll(fTo, mail::rkTO);
    addAll(fCC, mail::rkCC);
    addAll(fBCC, mail::rkBCC);
    for (int i = 0; i < fAttachments.Count(); ++i) {
        SimpleMapiMail.Attachments.append(fAttachments.get_item(i)->DisplayName);
        SimpleMapiMail.AttachmentFiles.append(fAttachments.get_item(i)->FileName);
    }
    SimpleMapiMail.Subject = fSubject;
    SimpleMapiMail.Body = bodyText();
    SimpleMapiMail.HtmlBody = false;
    return SimpleMapiMail.Send();
}

bool TMailClient::SendMailOutlook()
{
    using automation::Variant;
    // A running Outlook is reused; otherwise one is started.
    Variant Outlook = HaveActiveOleObject(outlookProgId) ? automation::GetActiveOleObject(outlookProgId)
                                                         : automation::CreateOleObject(outlookProgId);
    bool displayed = false;
    try {
        // Item kind 0 is a mail item. Recipient types 1, 2 and 3 below are To, CC and BCC.
        Variant Mail = Outlook.Method(QStringLiteral("CreateItem"), {0});
        Mail.Put(QStringLiteral("Subject"), {fSubject});
        const auto addAll = [&Mail](const TRecipients& list, int type) {
            for (int i = 0; i < list.Count(); ++i) {
                const Variant recipient =
                    Mail.Get(QStringLiteral("Recipients")).Method(QStringLiteral("Add"), {list.get_item(i)->email});
                recipient.Put(QStringLiteral("Type"), {type});
            }
        };
        addAll(fTo, 1);
        addAll(fCC, 2);
        addAll(fBCC, 3);
        for (int i = 0; i < fAttachments.Count(); ++i)
            Mail.Get(QStringLiteral("attachments")).Method(QStringLiteral("add"), {fAttachments.get_item(i)->FileName});
        Mail.Put(QStringLiteral("Body"), {bodyText()});
        // The mail is shown to the user, who sends it; true means it was shown.
        Mail.Method(QStringLiteral("Display"));
        displayed = true;
    } catch (const std::exception&) {
        // A mail that cannot be composed is dropped quietly, with the reference to Outlook.
    }
    // The reference is released whether or not the mail was composed.
    Outlook.Clear();
    return displayed;
}

bool TMailClient::HaveActiveOleObject(const QString& ClassName)
{
    const QUuid classId = automation::ProgIDToClassID(ClassName);
    automation::DispatchPtr unknown;
    const automation::HRESULT hr = automation::GetActiveObject(classId, &unknown);
    unknown.reset();
    // A non-negative result means the class has a running object.
    return hr >= 0;
}

void initialization()
{
    // Created at unit start; its constructor reads the installed clients and the stored choice.
    MapiMail = new TMailClient;
}

void finalization()
{
    // The client lives until the process ends.
}

} // namespace Obj_MapiMail
