// The mail unit: its registry setting, recipients and attachments, and the mail client's choice
// of program, its combo box and both ways out (a recording mail program, a recording Outlook).
#include "auxiliary/Obj_MapiMail.h"
#include "platform/automation/automation.h"
#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "platform/ui/dialogs.h"
#include "tests/common/testenv.h"
#include "tests/platform/mail/mail_fixture.h"
#include "tests/platform/mail/mime_reader.h"

#include <QApplication>
#include <QComboBox>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <cstdio>

using namespace Obj_MapiMail;
using mailtest::installProgram;

namespace {

// This executable's program name, and so its settings key.
const QString ownKey = QStringLiteral("Software\\Tarvelo\\test_obj_mapimail");

// Writes MailClient as an integer when given an int and as a string otherwise, so tests can store
// a value of the wrong kind and check that reading it throws.
void storeChoice(const QVariant& value)
{
    registry::TRegistry reg;
    // true lets OpenKey create the key, so storing also works on a fresh registry.
    QVERIFY(reg.OpenKey(ownKey, true));
    if (value.typeId() == QMetaType::Int) reg.WriteInteger(QStringLiteral("MailClient"), value.toInt());
    else reg.WriteString(QStringLiteral("MailClient"), value.toString());
    reg.CloseKey();
}

// The stored choice; "<no key>" when the settings key does not exist.
QString storedChoice()
{
    registry::TRegistry reg;
    // Opening with false never creates the key, which lets tests tell nothing written apart from a
    // value written empty.
    if (!reg.OpenKey(ownKey, false)) return QStringLiteral("<no key>");
    // A missing value reads as "<no value>", so it is not confused with an empty string that was
    // stored.
    return reg.ValueExists(QStringLiteral("MailClient")) ? reg.ReadString(QStringLiteral("MailClient"))
                                                         : QStringLiteral("<no value>");
}

// Outlook as a recording automation server: every call on its objects is logged as
// "Object.Member(args)" for a method, "Object.Member?" for a read, "Object.Member=value" for a
// write; strings quoted, integers bare.
struct OutlookLog {
    // Filled in call order by every RecordingObject that shares this log, so one list shows the
    // whole exchange across mail, recipient and attachment objects.
    QStringList calls;
    // Compared with the member name exactly, case included.
    QString failOn;  // a member that fails when called
};

class RecordingObject : public automation::IDispatch {
public:
    RecordingObject(QString role, std::shared_ptr<OutlookLog> log) : role_(std::move(role)), log_(std::move(log)) {}

    // Logs first and only then may throw, so a failing member is still the last logged call;
    // outlookFailureIsQuiet checks exactly that.
    automation::Variant Invoke(const QString& name, automation::CallKind kind, const QList<automation::Variant>& args) override
    {
        QStringList shown;
        for (const automation::Variant& a : args)
            shown << (a.type() == automation::Variant::Type::Int ? a.toString() : QLatin1Char('\'') + a.toString() + QLatin1Char('\''));
        if (kind == automation::CallKind::Method) log_->calls << role_ + '.' + name + '(' + shown.join(',') + ')';
        else if (kind == automation::CallKind::PropertyGet) log_->calls << role_ + '.' + name + '?';
        else log_->calls << role_ + '.' + name + '=' + shown.join(',');
        if (name == log_->failOn) throw rtl::EOleError(QStringLiteral("Outlook no responde"));

        // The role is matched by prefix, so the running server's "OutlookRunning" objects hand out
        // the same children as "Outlook". Member names ignore case, so "Attachments" and
        // "attachments" both work.
        const auto is = [&](const char* r, const char* m) {
            return role_.startsWith(QLatin1String(r)) && name.compare(QLatin1String(m), Qt::CaseInsensitive) == 0;
        };
        if (is("Outlook", "CreateItem")) return child(QStringLiteral("Mail"));
        if (is("Mail", "Recipients")) return child(QStringLiteral("Recipients"));
        if (is("Recipients", "Add")) return child(QStringLiteral("Recipient"));
        if (is("Mail", "Attachments")) return child(QStringLiteral("Attachments"));
        // Every other member returns an empty Variant, which is enough for writes such as Subject
        // and Type.
        return {};
    }

private:
    // Each child shares the same log, so calls on the mail, recipient lists and attachments all
    // land in one list.
    automation::Variant child(const QString& role) { return automation::DispatchPtr(std::make_shared<RecordingObject>(role, log_)); }
    QString role_;
    std::shared_ptr<OutlookLog> log_;
};

// Registers the recording Outlook for as long as it lives; `running` offers a running instance.
struct OutlookServer {
    // Shared with the factories below, so the log outlives any object the code under test still
    // holds.
    std::shared_ptr<OutlookLog> log = std::make_shared<OutlookLog>();
    explicit OutlookServer(bool running = false)
    {
        automation::ServerRegistration s;
        s.classId = QUuid::createUuid();
        const auto l = log;
        s.create = [l] { return std::make_shared<RecordingObject>(QStringLiteral("Outlook"), l); };
        // An active instance is offered only when running is set; its objects log under the role
        // "OutlookRunning".
        if (running) s.active = [l] { return std::make_shared<RecordingObject>(QStringLiteral("OutlookRunning"), l); };
        automation::RegisterServer(QStringLiteral("Outlook.Application"), s);
    }
    // Unregistering on destruction lets outlookMissingOrRunning see no server until it builds its
    // own.
    ~OutlookServer() { automation::UnregisterServer(QStringLiteral("Outlook.Application")); }
};

// A message with every kind of recipient, two attachments and a two-line body.
void compose(TMailClient& c, const QString& firstFile, const QString& secondFile)
{
    // The subject and the names carry characters beyond ASCII, and one display name has a comma,
    // so each way out can be checked for encoding and quoting.
    c.setSubject(QStringLiteral("Licencias – lote Ñ"));
    c.MailTo().AddMail(QStringLiteral("ana@example.com"), QStringLiteral("Ana Núñez"));
    // Blanks around the address and no name; AddMail trims the address and uses it as the name.
    c.MailTo().AddMail(QStringLiteral(" bob@example.com "), QString());
    c.MailCC().AddMail(QStringLiteral("juan@example.com"), QStringLiteral("Pérez, Juan"));
    c.MailBCC().AddMail(QStringLiteral("zoe@example.com"), QString());
    c.AttachmentFiles().AddAttachment(firstFile, QStringLiteral("Factura año.pdf"));
    // No shown name, so the draft later uses the file's own name.
    c.AttachmentFiles().AddAttachment(secondFile, QString());
    // Two lines, which Outlook receives joined by CRLF with a trailing CRLF.
    c.Body() << QStringLiteral("Hola,") << QStringLiteral("adjunto las licencias €");
}

} // namespace

class TestObjMapiMail : public QObject {
    Q_OBJECT

private slots:
    // Every test starts with the dialog recorder on and empty.
    void init() { ui::testing::enable(); ui::testing::takeShown(); }

    void mailSetting();
    void programName_data();
    void programName();
    void programNameOfExecutable_data();
    void programNameOfExecutable();
    void addMail_data();
    void addMail();
    void addMailRefusesAllButOneMailbox_data();
    void addMailRefusesAllButOneMailbox();
    void addAttachment_data();
    void addAttachment();
    void entriesInOrder();

    void chosenProgram_data();
    void chosenProgram();
    void storedChoiceOfOtherKind();
    void comboFillAndChange();
    void comboWithoutPrograms();
    void sendWithoutProgram();
    void wayByProgramName_data();
    void wayByProgramName();
    void outlookCalls();
    void outlookFailureIsQuiet_data();
    void outlookFailureIsQuiet();
    void outlookMissingOrRunning();
    void handOverToProgram();
};

// Reading from a fresh registry empties the out value and creates no key. Writing and reading then
// round-trip, value names ignore case, and a value stored as an integer makes the read throw.
void TestObjMapiMail::mailSetting()
{
    testenv::FreshRegistry reg;
    // Starts non-empty, so the test shows that a missing value actively empties it.
    QString value = QStringLiteral("antes");
    get_key_value_CURRENT_USER(QStringLiteral("MailClient"), value);
    QCOMPARE(value, QString());
    registry::TRegistry r;
    QVERIFY(!r.OpenKey(QStringLiteral("Software\\Tarvelo"), false));  // the read created nothing

    set_key_value_CURRENT_USER(QStringLiteral("MailClient"), QStringLiteral("Thunderbird"));
    QCOMPARE(storedChoice(), QStringLiteral("Thunderbird"));
    // The value name is matched without regard to case.
    get_key_value_CURRENT_USER(QStringLiteral("MAILCLIENT"), value);
    QCOMPARE(value, QStringLiteral("Thunderbird"));

    set_key_value_CURRENT_USER(QStringLiteral("MailClient"), QString());
    QCOMPARE(storedChoice(), QString());  // stored, empty
    // An unknown name also empties the out value instead of leaving it as it was.
    get_key_value_CURRENT_USER(QStringLiteral("Otro"), value);
    QCOMPARE(value, QString());

    // An integer under the same name: reading it as a string throws ERegistryException.
    storeChoice(7);
    QVERIFY_THROWS_EXCEPTION(rtl::ERegistryException, get_key_value_CURRENT_USER(QStringLiteral("MailClient"), value));
}

// Names taken from paths with any separator or drive form. .exe is dropped in any case, other dots
// and the name's own case stay, and VESTRA with or without .exe in any case gives TOMBEL, while
// VESTRA2 keeps its own name.
void TestObjMapiMail::programName_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("name");
    QTest::newRow("VESTRA.EXE") << "C:\\Programas\\VESTRA.EXE" << "TOMBEL";
    QTest::newRow("vestra.exe") << "/opt/tarvelo/vestra.exe" << "TOMBEL";
    QTest::newRow("Vestra.Exe") << "D:Vestra.Exe" << "TOMBEL";
    QTest::newRow("VESTRA") << "/usr/bin/VESTRA" << "TOMBEL";
    QTest::newRow("VESTRA2.exe") << "C:\\VESTRA2.exe" << "VESTRA2";
    QTest::newRow("Vestra.old.exe") << "/opt/Vestra.old.exe" << "Vestra.old";
    QTest::newRow("accented Vestrá") << "/opt/Vestrá.exe" << "Vestrá";
    QTest::newRow("own case kept") << "C:\\dir.d\\tramiteLuma.exe" << "tramiteLuma";
    // A bare .exe gives an empty name.
    QTest::newRow(".exe") << "C:\\Programas\\.exe" << "";
}

void TestObjMapiMail::programName()
{
    QFETCH(QString, path);
    QFETCH(QString, name);
    QCOMPARE(ProgramName(path), name);
}

void TestObjMapiMail::programNameOfExecutable_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("key");  // empty: nothing stored anywhere
    QTest::newRow("VESTRA.EXE") << "VESTRA.EXE" << "TOMBEL";
    QTest::newRow("Vestra.old.exe") << "Vestra.old.exe" << "Vestra.old";
    QTest::newRow(".exe") << ".exe" << "";
}

// This very program, copied under another name, stores its setting under that name's key.
void TestObjMapiMail::programNameOfExecutable()
{
    QFETCH(QString, file);
    QFETCH(QString, key);
    testenv::FreshRegistry reg;
    QTemporaryDir dir;
    const QString copy = dir.filePath(file);
    // The running test binary is copied, so the copy's own main sees --store-mail-setting and
    // works under the copy's name.
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    // Owner read and execute are enough to start the copy.
    QVERIFY(QFile::setPermissions(copy, QFile::ReadOwner | QFile::ExeOwner));

    QProcess p;
    p.start(copy, {QStringLiteral("--store-mail-setting"), QStringLiteral("Evolution")});
    // -1 waits with no time limit.
    QVERIFY(p.waitForFinished(-1));
    QCOMPARE(p.exitCode(), 0);
    // With an empty program name the write is not kept, and the read-back prints empty, replacing
    // main's "<unread>" placeholder.
    QCOMPARE(QString::fromUtf8(p.readAllStandardOutput()), key.isEmpty() ? QString() : QStringLiteral("Evolution"));

    registry::TRegistry r;
    QStringList keys;
    // Subkeys of the settings folder; the list stays empty when the folder was never created.
    if (r.OpenKey(QStringLiteral("Software\\Tarvelo"), false)) r.GetKeyNames(keys);
    QCOMPARE(keys, key.isEmpty() ? QStringList() : QStringList{key});
}

void TestObjMapiMail::addMail_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QStringList>("entry");  // email, Name; none when empty
    QTest::newRow("empty address") << "" << "Ana" << QStringList();
    // Tabs, newlines and blanks around the address are trimmed, and an empty name becomes the
    // address.
    QTest::newRow("blanks around, no name") << " \tana@example.com \n" << "" << QStringList{"ana@example.com", "ana@example.com"};
    QTest::newRow("name trimmed") << "ana@example.com" << "  Ana Núñez " << QStringList{"ana@example.com", "Ana Núñez"};
    // A name of blanks trims to empty and stays empty instead of taking the address.
    QTest::newRow("name of blanks") << "ana@example.com" << "   " << QStringList{"ana@example.com", ""};
    // An address of only blanks is still appended as an empty entry, unlike an empty address,
    // which adds nothing.
    QTest::newRow("address of blanks") << "   " << "" << QStringList{"", ""};
    QTest::newRow("domain beyond ASCII") << "ana@españa.es" << "" << QStringList{"ana@españa.es", "ana@españa.es"};
    QTest::newRow("local part beyond ASCII") << " josé@ejemplo.es" << "José" << QStringList{"josé@ejemplo.es", "José"};
}

void TestObjMapiMail::addMail()
{
    QFETCH(QString, email);
    QFETCH(QString, name);
    QFETCH(QStringList, entry);
    TRecipients list;
    list.AddMail(email, name);
    QCOMPARE(list.Count(), entry.isEmpty() ? 0 : 1);
    if (entry.isEmpty()) return;
    QCOMPARE(list.get_item(0)->email, entry.at(0));
    QCOMPARE(list.get_item(0)->Name, entry.at(1));
}

// Each row packs a second mailbox, a quoted or commented part, a blank, or an invisible or
// direction-changing character into one address.
void TestObjMapiMail::addMailRefusesAllButOneMailbox_data()
{
    QTest::addColumn<QString>("email");
    QTest::newRow("comma") << "ana@example.com,intruso@evil.example";
    QTest::newRow("semicolon") << "ana@example.com; intruso@evil.example";
    QTest::newRow("quote") << "\"ana@example.com\"@evil.example";
    QTest::newRow("comment") << "ana@example.com (intruso@evil.example)";
    QTest::newRow("two @") << "ana@example.com@evil.example";
    QTest::newRow("blank") << "ana maria@example.com";
    QTest::newRow("zero-width space") << QStringLiteral("ana\u200B@example.com");
    QTest::newRow("right-to-left override") << QStringLiteral("ana@\u202Emoc.elpmaxe");
}

// The mail programs and Outlook would read such a text as more than one recipient, or use
// another address than the one the user reads: refused, as the hand-over refuses any other
// address it cannot take, and nothing is appended.
void TestObjMapiMail::addMailRefusesAllButOneMailbox()
{
    QFETCH(QString, email);
    TRecipients list;
    // A good entry goes in first, so the count can show that the refused address left the list
    // untouched.
    list.AddMail(QStringLiteral("ok@example.com"), QString());
    try {
        list.AddMail(email, QStringLiteral("Ana"));
        QFAIL("the address was taken");
    } catch (const rtl::EMailError& e) {
        // The message quotes the address exactly as given.
        QCOMPARE(e.Message(), QStringLiteral("La direccion de correo \"%1\" no es valida").arg(email));
    }
    QCOMPARE(list.Count(), 1);
}

void TestObjMapiMail::addAttachment_data()
{
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QString>("expectedShown");
    // Without a shown name the whole path is kept as the display name, not just the file name.
    QTest::newRow("no shown name: the whole path") << "/home/ana/docs/factura.pdf" << "" << "/home/ana/docs/factura.pdf";
    // Neither the path nor the shown name is trimmed, unlike the recipients in AddMail.
    QTest::newRow("blanks stay") << " /tmp/a b.pdf " << "" << " /tmp/a b.pdf ";
    QTest::newRow("shown name as given") << "/tmp/f.pdf" << " Factura " << " Factura ";
    // An empty path still gives one entry.
    QTest::newRow("empty path appended") << "" << "" << "";
}

void TestObjMapiMail::addAttachment()
{
    QFETCH(QString, file);
    QFETCH(QString, shown);
    QFETCH(QString, expectedShown);
    TAttachments list;
    list.AddAttachment(file, shown);
    QCOMPARE(list.Count(), 1);
    QCOMPARE(list.get_item(0)->FileName, file);
    QCOMPARE(list.get_item(0)->DisplayName, expectedShown);
}

void TestObjMapiMail::entriesInOrder()
{
    TRecipients r;
    TAttachments a;
    QCOMPARE(r.add()->email, QString());
    r.AddMail(QStringLiteral("b@example.com"), QString());
    a.AddAttachment(QStringLiteral("/x"), QString());
    a.AddAttachment(QStringLiteral("/y"), QString());
    QCOMPARE(r.get_item(1)->email, QStringLiteral("b@example.com"));
    QCOMPARE(a.get_item(0)->FileName, QStringLiteral("/x"));
    QCOMPARE(a.get_item(1)->FileName, QStringLiteral("/y"));
    // Indexes outside the list, past the end or negative, throw EListError.
    QVERIFY_THROWS_EXCEPTION(rtl::EListError, r.get_item(2));
    QVERIFY_THROWS_EXCEPTION(rtl::EListError, a.get_item(-1));
}

void TestObjMapiMail::chosenProgram_data()
{
    QTest::addColumn<QStringList>("programs");
    QTest::addColumn<QString>("stored");  // null: nothing stored
    QTest::addColumn<int>("index");
    const QStringList three{"Evolution", "Microsoft Outlook", "Mozilla Thunderbird"};
    // The stored name is matched against the installed programs without regard to case.
    QTest::newRow("stored, other case") << three << "MICROSOFT OUTLOOK" << 1;
    // Nothing stored, an empty value, or a name no longer installed all fall back to index 0.
    QTest::newRow("nothing stored") << three << QString() << 0;
    QTest::newRow("stored empty") << three << "" << 0;
    QTest::newRow("stored, no longer installed") << three << "Lotus Notes" << 0;
    // With no program installed the index is -1, whatever is stored.
    QTest::newRow("no program") << QStringList() << "Evolution" << -1;
}

// The choice comes from the stored name, or is the first program; nothing is written back.
void TestObjMapiMail::chosenProgram()
{
    QFETCH(QStringList, programs);
    QFETCH(QString, stored);
    QFETCH(int, index);
    testenv::FreshRegistry reg;
    for (const QString& p : programs) installProgram(p);
    // A null stored value writes nothing, so the key stays absent.
    if (!stored.isNull()) storeChoice(stored);

    TMailClient c;
    QCOMPARE(c.FMailClients, programs);
    QCOMPARE(c.fClientIndex, index);
    // Construction only reads: the stored value, or its absence, is left unchanged.
    QCOMPARE(storedChoice(), stored.isNull() ? QStringLiteral("<no key>") : stored);
}

void TestObjMapiMail::storedChoiceOfOtherKind()
{
    testenv::FreshRegistry reg;
    installProgram(QStringLiteral("Evolution"));
    // A choice stored as an integer makes the constructor itself throw, since it reads the
    // setting.
    storeChoice(1);
    QVERIFY_THROWS_EXCEPTION(rtl::ERegistryException, TMailClient());
}

// Filling shows the choice and stores nothing; the user's pick is stored at once, through the
// combo's one handler.
void TestObjMapiMail::comboFillAndChange()
{
    testenv::FreshRegistry reg;
    for (const char* p : {"Evolution", "Microsoft Outlook", "Mozilla Thunderbird"}) installProgram(QString::fromLatin1(p));
    TMailClient c;

    QComboBox combo;
    // Old items that the fill must replace.
    combo.addItems({QStringLiteral("viejo"), QStringLiteral("otro")});
    int earlierHandler = 0;
    // Connected before the fill. It never fires below, so the fill drops earlier handlers of
    // activated.
    QObject::connect(&combo, &QComboBox::activated, [&] { ++earlierHandler; });
    c.Cargo_Combo_Programas(&combo);
    QCOMPARE(combo.count(), 3);
    QCOMPARE(combo.itemText(2), QStringLiteral("Mozilla Thunderbird"));
    QCOMPARE(combo.currentIndex(), 0);
    // Filling selects the current choice but writes nothing.
    QCOMPARE(storedChoice(), QStringLiteral("<no key>"));

    combo.show();
    combo.setFocus();
    // A key press on the focused combo emits activated, and the client's handler stores the new
    // choice at once.
    QTest::keyClick(&combo, Qt::Key_Down);
    QCOMPARE(c.fClientIndex, 1);
    QCOMPARE(storedChoice(), QStringLiteral("Microsoft Outlook"));
    QTest::keyClick(&combo, Qt::Key_Down);
    QCOMPARE(storedChoice(), QStringLiteral("Mozilla Thunderbird"));
    QCOMPARE(earlierHandler, 0);

    QObject notACombo;
    // ProgramasChange on an object that is not a combo throws EInvalidCast and changes neither the
    // index nor the setting.
    QVERIFY_THROWS_EXCEPTION(rtl::EInvalidCast, c.ProgramasChange(&notACombo));
    QCOMPARE(c.fClientIndex, 2);
    QCOMPARE(storedChoice(), QStringLiteral("Mozilla Thunderbird"));

    // A second client's fill takes the combo over from the first.
    storeChoice(QStringLiteral("Evolution"));
    {
        TMailClient other;
        // The second fill connects the combo to the other client; that client read Evolution at
        // construction, so index 0 is selected.
        other.Cargo_Combo_Programas(&combo);
        QCOMPARE(combo.currentIndex(), 0);
        QTest::keyClick(&combo, Qt::Key_Down);
        QCOMPARE(other.fClientIndex, 1);
    }
    // The first client no longer follows the combo's changes.
    QCOMPARE(c.fClientIndex, 2);
    QTest::keyClick(&combo, Qt::Key_Up);  // no client holds the combo now: nothing happens
    // Still the value the other client stored before it was destroyed.
    QCOMPARE(storedChoice(), QStringLiteral("Microsoft Outlook"));
}

void TestObjMapiMail::comboWithoutPrograms()
{
    testenv::FreshRegistry reg;
    TMailClient c;
    QComboBox combo;
    combo.addItem(QStringLiteral("viejo"));
    // With nothing installed, the fill empties the combo and leaves no current item.
    c.Cargo_Combo_Programas(&combo);
    QCOMPARE(combo.count(), 0);
    QCOMPARE(combo.currentIndex(), -1);
    QCOMPARE(combo.currentText(), QString());
}

// No program: the message, false, and nothing handed to a program or to Outlook.
void TestObjMapiMail::sendWithoutProgram()
{
    testenv::FreshRegistry reg;
    QTemporaryDir tmp;
    // Temporary files are directed to this folder, so the check below can see that no draft was
    // written.
    const mailtest::TempDirOverride tmpdir(tmp.path());
    const OutlookServer outlook;
    TMailClient c;
    c.MailTo().AddMail(QStringLiteral("ana@example.com"), QString());

    // With no program chosen, Send shows one OK-only error and returns false.
    QCOMPARE(c.Send(), false);
    const auto shown = ui::testing::takeShown();
    QCOMPARE(shown.size(), 1);
    QCOMPARE(shown[0].text, QStringLiteral("Falta definir el cliente de correo a utilizar (Outlook, Hotmail, Thunderbird, etc)"));
    QCOMPARE(shown[0].type, ui::TMsgDlgType::mtError);
    QCOMPARE(shown[0].buttons, int(ui::mbOK));
    // Neither Outlook nor a draft file was touched.
    QCOMPARE(outlook.log->calls, QStringList());
    QCOMPARE(mailtest::contents(tmp.path()), QStringList());
}

void TestObjMapiMail::wayByProgramName_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<bool>("outlook");
    QTest::newRow("Microsoft Outlook") << "Microsoft Outlook" << true;
    // A program counts as Outlook when its name contains "outlook" in any case; a split word does
    // not count.
    QTest::newRow("lower case") << "outlook" << true;
    QTest::newRow("inside, mixed case") << "MiOutLookExpress" << true;
    QTest::newRow("Thunderbird") << "Mozilla Thunderbird" << false;
    QTest::newRow("split word") << "Out look" << false;
}

// Every program without a command: the draft way fails naming it, the Outlook way records.
void TestObjMapiMail::wayByProgramName()
{
    QFETCH(QString, program);
    QFETCH(bool, outlook);
    testenv::FreshRegistry reg;
    // Installed without a command, so the non-Outlook way has nothing to start.
    installProgram(program);
    const OutlookServer server;
    TMailClient c;
    c.MailTo().AddMail(QStringLiteral("ana@example.com"), QString());

    if (outlook) {
        QVERIFY(c.Send());
        QVERIFY(!server.log->calls.isEmpty());
    } else {
        try {
            c.Send();
            QFAIL("a program without a command took the message");
        } catch (const rtl::EMailError& e) {
            // The error names the program that lacks a command.
            QVERIFY2(e.Message().contains(program), qPrintable(e.Message()));
        }
        QCOMPARE(server.log->calls, QStringList());
    }
}

// The Outlook members, exactly as called; a second send without Clear repeats the message;
// Clear keeps subject and choice.
void TestObjMapiMail::outlookCalls()
{
    testenv::FreshRegistry reg;
    installProgram(QStringLiteral("Evolution"));
    installProgram(QStringLiteral("Microsoft Outlook"));
    // Stored in lower case, yet still matched to the installed name.
    storeChoice(QStringLiteral("microsoft outlook"));
    const OutlookServer server;
    TMailClient c;
    compose(c, QStringLiteral("/docs/factura.pdf"), QStringLiteral("/docs/b.txt"));

    // Recipients.Add gets only the trimmed address, and Type is 1 for To, 2 for CC and 3 for BCC.
    // Attachments pass the path, not the shown name, and the message ends with Display.
    const QStringList expected{
        "Outlook.CreateItem(0)",
        "Mail.Subject='Licencias – lote Ñ'",
        "Mail.Recipients?", "Recipients.Add('ana@example.com')", "Recipient.Type=1",
        "Mail.Recipients?", "Recipients.Add('bob@example.com')", "Recipient.Type=1",
        "Mail.Recipients?", "Recipients.Add('juan@example.com')", "Recipient.Type=2",
        "Mail.Recipients?", "Recipients.Add('zoe@example.com')", "Recipient.Type=3",
        "Mail.attachments?", "Attachments.add('/docs/factura.pdf')",
        "Mail.attachments?", "Attachments.add('/docs/b.txt')",
        "Mail.Body='Hola,\r\nadjunto las licencias €\r\n'",
        "Mail.Display()",
    };
    QVERIFY(c.Send());
    QCOMPARE(server.log->calls, expected);
    // The Outlook way shows no dialog.
    QCOMPARE(ui::testing::takeShown().size(), 0);

    server.log->calls.clear();
    // Without Clear, the same recipients and attachments are sent again.
    QVERIFY(c.Send());
    QCOMPARE(server.log->calls, expected);

    c.Clear();
    QCOMPARE(c.Subject(), QStringLiteral("Licencias – lote Ñ"));
    QCOMPARE(c.fClientIndex, 1);
    QCOMPARE(c.MailTo().Count() + c.MailCC().Count() + c.MailBCC().Count() + c.AttachmentFiles().Count(), 0);
    server.log->calls.clear();
    QVERIFY(c.Send());
    // The body is empty after Clear, so Clear empties the body lines as well.
    QCOMPARE(server.log->calls,
             (QStringList{"Outlook.CreateItem(0)", "Mail.Subject='Licencias – lote Ñ'", "Mail.Body=''", "Mail.Display()"}));
}

void TestObjMapiMail::outlookFailureIsQuiet_data()
{
    QTest::addColumn<QString>("member");
    QTest::addColumn<QString>("lastCall");
    // The expected last call is the failing one, because the recorder logs before it throws.
    QTest::newRow("CreateItem") << "CreateItem" << "Outlook.CreateItem(0)";
    QTest::newRow("Add") << "Add" << "Recipients.Add('ana@example.com')";
    QTest::newRow("Display") << "Display" << "Mail.Display()";
}

// A failure while composing: no message, nothing raised, and the way reports false.
void TestObjMapiMail::outlookFailureIsQuiet()
{
    QFETCH(QString, member);
    QFETCH(QString, lastCall);
    testenv::FreshRegistry reg;
    // Installed under the plain name, which still counts as Outlook.
    installProgram(QStringLiteral("Outlook"));
    const OutlookServer server;
    server.log->failOn = member;
    TMailClient c;
    compose(c, QStringLiteral("/docs/a.pdf"), QStringLiteral("/docs/b.pdf"));

    // The server's EOleError is caught inside Send: it returns false and shows no dialog.
    QCOMPARE(c.Send(), false);
    QCOMPARE(server.log->calls.constLast(), lastCall);
    QCOMPARE(ui::testing::takeShown().size(), 0);
}

// Without an "Outlook.Application" server (as on Linux) the failure reaches the caller; with a
// running one the mail goes to it.
void TestObjMapiMail::outlookMissingOrRunning()
{
    testenv::FreshRegistry reg;
    installProgram(QStringLiteral("Outlook"));
    TMailClient c;
    // With no server registered, the lookup error reaches the caller as EOleError.
    try {
        c.Send();
        QFAIL("Outlook was found");
    } catch (const rtl::EOleError& e) {
        QCOMPARE(e.Message(), QStringLiteral("Invalid class string"));
    }

    // The same client, not rebuilt, then finds the running instance.
    const OutlookServer running(true);
    QVERIFY(c.Send());
    QCOMPARE(running.log->calls.value(0), QStringLiteral("OutlookRunning.CreateItem(0)"));
    // Only the running instance was used; no new Outlook object was created.
    QVERIFY(!running.log->calls.join(QLatin1Char('|')).contains(QLatin1String("Outlook.")));
}

// The draft way for real: a recording program registered with a quoted command takes a draft
// that holds the message exactly, also after another program has been installed ahead of it.
void TestObjMapiMail::handOverToProgram()
{
    const mailtest::HandOverScene scene;
    // A first program whose command points nowhere, so success shows that only the chosen program
    // was started.
    installProgram(QStringLiteral("Evolution"), QStringLiteral("/nonexistent/evolution"));
    installProgram(QStringLiteral("Mozilla Thunderbird"), scene.recorder.command());
    storeChoice(QStringLiteral("Mozilla Thunderbird"));

    const QString pdf = scene.work.filePath(QStringLiteral("factura ł.pdf"));
    const QString txt = scene.work.filePath(QStringLiteral("notas.txt"));
    // The length is given explicitly because the content holds a zero byte, which would end a
    // plain C string early.
    testenv::writeFile(pdf, QByteArray("%PDF-1.4\n\x00\xff binario", 20));
    testenv::writeFile(txt, "notas\n");
    TMailClient c;
    // Installed after the client was built. The stored name, not the list position, picks the
    // program, so the new first entry changes nothing.
    installProgram(QStringLiteral("AAA Otro"), QStringLiteral("/nonexistent/otro"));  // first in the registry now
    compose(c, pdf, txt);
    // An address with a local part beyond ASCII and one with a domain beyond ASCII, which AddMail
    // accepts, must both reach the draft.
    c.MailCC().AddMail(QStringLiteral("josé@ejemplo.es"), QString());
    c.MailBCC().AddMail(QStringLiteral("ana@españa.es"), QStringLiteral("Ana"));
    QVERIFY(c.Send());

    const QStringList args = scene.recorder.arguments();
    // The program is started with exactly two arguments: -compose and the draft path.
    QCOMPARE(args.size(), 2);
    QCOMPARE(args.at(0), QStringLiteral("-compose"));
    // The draft is written in the temporary folder, under a fixed name prefix.
    QVERIFY2(args.at(1).startsWith(scene.tmp.path() + QStringLiteral("/tarvelo-correo-")), qPrintable(args.at(1)));

    const mimetest::Draft draft = mimetest::read(testenv::readFile(args.at(1)));
    QVERIFY(draft.parsed);
    QCOMPARE(draft.header("X-Unsent"), QByteArray("1"));
    using Box = mimetest::Mailbox;
    // Entries added without a name show the address as their name, as AddMail filled them.
    QCOMPARE(draft.to, (QList<Box>{{"Ana Núñez", "ana@example.com"}, {"bob@example.com", "bob@example.com"}}));
    QCOMPARE(draft.cc, (QList<Box>{{"Pérez, Juan", "juan@example.com"}, {"josé@ejemplo.es", "josé@ejemplo.es"}}));
    QCOMPARE(draft.bcc, (QList<Box>{{"zoe@example.com", "zoe@example.com"}, {"Ana", "ana@españa.es"}}));
    QCOMPARE(draft.subject, QStringLiteral("Licencias – lote Ñ"));

    QCOMPARE(draft.parts.size(), 3);
    // The body comes first, with CRLF line ends, then the attachments in the order they were
    // added.
    QCOMPARE(draft.parts[0].text, QStringLiteral("Hola,\r\nadjunto las licencias €\r\n"));
    QCOMPARE(draft.parts[1].filename, QStringLiteral("Factura año.pdf"));
    // Binary content, zero byte included, arrives unchanged.
    QCOMPARE(draft.parts[1].content, testenv::readFile(pdf));
    QCOMPARE(draft.parts[2].filename, QStringLiteral("notas.txt"));  // no shown name: the file's own name
    QCOMPARE(draft.parts[2].content, QByteArray("notas\n"));
}

// Started with --store-mail-setting and one value, the binary acts as the helper for
// programNameOfExecutable and exits; otherwise it runs the tests.
int main(int argc, char** argv)
{
    // Run as a copy under another name: store a mail setting, print it back, and end.
    if (argc == 3 && qstrcmp(argv[1], "--store-mail-setting") == 0) {
        set_key_value_CURRENT_USER(QStringLiteral("MailClient"), QString::fromUtf8(argv[2]));
        // The placeholder shows whether the read touched the value; a read that finds nothing
        // still empties it.
        QString back = QStringLiteral("<unread>");
        get_key_value_CURRENT_USER(QStringLiteral("MailClient"), back);
        // Printed without a newline, so the parent can compare its output exactly.
        std::fputs(back.toUtf8().constData(), stdout);
        return 0;
    }
    QApplication app(argc, argv);
    TestObjMapiMail test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_obj_mapimail.moc"
