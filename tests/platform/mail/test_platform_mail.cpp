// The mail hand-over: the installed programs, the draft a program receives, and failures that
// leave nothing behind.
#include "platform/mail/mail.h"
#include "platform/rtl/errors.h"
#include "platform/rtl/text.h"
#include "tests/common/testenv.h"
#include "tests/platform/mail/mail_fixture.h"
#include "tests/platform/mail/mime_reader.h"

#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

using mailtest::installProgram;

// Each private slot is one Qt Test case; a slot with a _data twin runs once per row added there,
// reading the row through QFETCH.
class TestPlatformMail : public QObject {
    Q_OBJECT

private slots:
    void programsAndCommands();
    void headerTexts_data();
    void headerTexts();
    void partsInOrder();
    void refusedAddresses_data();
    void refusedAddresses();
    void addressesBeyondAscii_data();
    void addressesBeyondAscii();
    void failedHandOver_data();
    void failedHandOver();
    void numberingFixedAtCreation();
    void handOverKeepsDraftPrivate();
};

// Expects the names sorted ignoring case ("Claws Mail", "evolution", "Mozilla Thunderbird"),
// whereas a byte order would put "evolution" last. Name lookup must ignore case, and a program
// without a command key, or one not installed at all, must give a null command.
void TestPlatformMail::programsAndCommands()
{
    // The emptiness check right after depends on this registry starting with no mail program.
    testenv::FreshRegistry reg;
    QVERIFY(mail::InstalledClients().isEmpty());

    installProgram(QStringLiteral("Mozilla Thunderbird"), QStringLiteral("thunderbird -compose"));
    installProgram(QStringLiteral("evolution"));
    installProgram(QStringLiteral("Claws Mail"), QStringLiteral("claws-mail"));
    QCOMPARE(mail::InstalledClients(),
             (QStringList{QStringLiteral("Claws Mail"), QStringLiteral("evolution"), QStringLiteral("Mozilla Thunderbird")}));
    QCOMPARE(mail::ClientCommand(QStringLiteral("MOZILLA THUNDERBIRD")), QStringLiteral("thunderbird -compose"));
    QCOMPARE(mail::ClientCommand(QStringLiteral("evolution")), QString());
    QCOMPARE(mail::ClientCommand(QStringLiteral("Outlook")), QString());
}

// Each row pairs an input with what a strict reader must show. Characters outside the ANSI code
// page become '?', each CR, LF, tab or other control becomes one blank, and text that looks like
// an encoded word stays literal.
void TestPlatformMail::headerTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");  // after the trip through the ANSI code page

    const QString accents = QStringLiteral("Importación – lote Ñandú €");
    QTest::newRow("plain") << QStringLiteral("Licencias de marzo") << QStringLiteral("Licencias de marzo");
    QTest::newRow("accents") << accents << accents;
    QTest::newRow("outside the code page") << QStringLiteral("Łódź") << QStringLiteral("?ód?");
    // CR and LF count separately: "Hola\r\nBcc" becomes "Hola", two blanks, then "Bcc", so the
    // would-be Bcc line stays inside the text.
    QTest::newRow("line break") << QStringLiteral("Hola\r\nBcc: intruso@example.com")
                                << QStringLiteral("Hola  Bcc: intruso@example.com");
    QTest::newRow("tab and other controls") << QStringLiteral("a\tb\x01" "c\x7f" "d") << QStringLiteral("a b c d");
    // Passes only if the reader shows the raw "=?utf-8?B?...?=" text rather than decoding it into
    // something else.
    QTest::newRow("an encoded word") << QStringLiteral("=?utf-8?B?SGFja2Vk?=") << QStringLiteral("=?utf-8?B?SGFja2Vk?=");
    QTest::newRow("encoded words among others") << QStringLiteral("Año =?iso-8859-1?q?x?= =?utf-8?Q?y?=")
                                                << QStringLiteral("Año =?iso-8859-1?q?x?= =?utf-8?Q?y?=");
    QTest::newRow("an encoded word and a line break") << QStringLiteral("=?utf-8?B?SGFja2Vk?=\nBcc: b@example.com")
                                                      << QStringLiteral("=?utf-8?B?SGFja2Vk?= Bcc: b@example.com");
    QTest::newRow("quotes and comma") << QStringLiteral("Doe, \"JJ\" \\ John") << QStringLiteral("Doe, \"JJ\" \\ John");
    // 150 accented letters go far past the 78-character line limit, so the composer has to spread
    // the encoded text over several folded lines.
    QTest::newRow("long") << QString(150, QChar(0xE1)) + QStringLiteral(" fin") << QString(150, QChar(0xE1)) + QStringLiteral(" fin");
    QTest::newRow("empty") << QString() << QString();
}

// A text goes into the subject and a recipient's name as it reads, and cannot add a header.
void TestPlatformMail::headerTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    mail::TJclEmail m;
    m.Subject = text;
    // The same text also goes in as a recipient's shown name, so one row checks both the Subject
    // and the To header.
    m.Recipients.Add(QStringLiteral("ana@example.com"), text, mail::rkTO);
    const QByteArray draft = mail::ComposeDraft(m);

    const mimetest::Draft d = mimetest::read(draft);
    QVERIFY(d.parsed);
    // Every draft must carry X-Unsent set to 1.
    QCOMPARE(d.header("X-Unsent"), QByteArray("1"));
    QCOMPARE(d.subject, expected);
    QCOMPARE(d.to, (QList<mimetest::Mailbox>{{expected, QStringLiteral("ana@example.com")}}));
    // No Bcc header may exist, proving that the line-break rows did not open a header of their
    // own.
    QCOMPARE(d.headerCount("Bcc"), 0);
    // Only the header block, up to the first blank line, is checked (the whole draft if there is
    // none, since left(-1) keeps everything). Each line must be at most 78 characters of printable
    // ASCII or tab, so any non-ASCII text has to be encoded.
    for (const QByteArray& line : draft.left(draft.indexOf("\r\n\r\n")).split('\n')) {
        const QByteArray text = line.endsWith('\r') ? line.chopped(1) : line;
        QVERIFY2(text.size() <= 78, line.constData());
        for (const char c : text) QVERIFY2(c == '\t' || (c >= 0x20 && c <= 0x7E), line.constData());
    }
}

// Body first, then every attachment in order under its shown name (the file's own name when
// none was given), with its bytes exactly.
void TestPlatformMail::partsInOrder()
{
    QTemporaryDir dir;
    QByteArray binary;
    // All 256 byte values make the attachment binary, so it must survive the transfer encoding
    // byte for byte.
    for (int i = 0; i < 256; ++i) binary.append(static_cast<char>(i));
    const QString first = dir.filePath(QStringLiteral("año ł.bin"));
    const QString second = dir.filePath(QStringLiteral("b.txt"));
    const QString third = dir.filePath(QStringLiteral("c d.csv"));
    testenv::writeFile(first, binary);
    testenv::writeFile(second, "segundo\n");
    testenv::writeFile(third, "a;b\n");

    mail::TJclEmail m;
    m.Body = QStringLiteral("Línea uno\r\n€ dos\r\n");
    m.AttachmentFiles << first << second << third;
    // The shown names are a hostile one with quotes and an encoded-word look-alike that must read
    // back exactly as given, a full path of which only "b.txt" must show, and a null string, for
    // which the file's own name "c d.csv" is expected.
    m.Attachments << QStringLiteral("Factura año \"2024\" =?utf-8?B?SGFja2Vk?=.bin") << second << QString();
    const mimetest::Draft d = mimetest::read(mail::ComposeDraft(m));
    QVERIFY(d.parsed);
    QCOMPARE(d.type, QStringLiteral("multipart/mixed"));

    // Four leaves: the body first, then the three attachments in the order they were added.
    QCOMPARE(d.parts.size(), 4);
    QCOMPARE(d.parts[0].type, QStringLiteral("text/plain"));
    QVERIFY(!d.parts[0].charset.isEmpty());
    // The body must come back exactly, CRLF line ends and the euro sign included, whatever charset
    // was chosen.
    QCOMPARE(d.parts[0].text, m.Body);
    QCOMPARE(d.parts[1].disposition, QStringLiteral("attachment"));
    QCOMPARE(d.parts[1].filename, m.Attachments[0]);
    QCOMPARE(d.parts[1].content, binary);
    QCOMPARE(d.parts[2].filename, QStringLiteral("b.txt"));
    QCOMPARE(d.parts[2].content, QByteArray("segundo\n"));
    QCOMPARE(d.parts[3].filename, QStringLiteral("c d.csv"));
    QCOMPARE(d.parts[3].content, QByteArray("a;b\n"));

    // Switching HtmlBody on must change the first part's type; value(0) gives an empty Part, and
    // so a failed comparison rather than a crash, when nothing parsed.
    m.HtmlBody = true;
    QCOMPARE(mimetest::read(mail::ComposeDraft(m)).parts.value(0).type, QStringLiteral("text/html"));
}

void TestPlatformMail::refusedAddresses_data()
{
    QTest::addColumn<QString>("address");
    // The rows cover three groups: attempts to add a header or a second recipient, syntax beyond
    // one plain mailbox, and characters that are invisible or look like others.
    QTest::newRow("line break") << QStringLiteral("ana@example.com\r\nBcc: intruso@example.com");
    QTest::newRow("angle brackets") << QStringLiteral("ana@example.com> <otro@example.com");
    QTest::newRow("empty") << QString();
    QTest::newRow("comma") << QStringLiteral("ana@example.com,intruso@evil.example");
    QTest::newRow("semicolon") << QStringLiteral("ana@example.com;intruso@evil.example");
    QTest::newRow("quote") << QStringLiteral("\"ana\"@example.com");
    QTest::newRow("comment") << QStringLiteral("ana@example.com(intruso@evil.example)");
    QTest::newRow("group") << QStringLiteral("lista:ana@example.com");
    QTest::newRow("backslash") << QStringLiteral("ana\\@example.com");
    QTest::newRow("literal domain") << QStringLiteral("ana@[127.0.0.1]");
    QTest::newRow("two @") << QStringLiteral("ana@intruso@example.com");
    QTest::newRow("no @") << QStringLiteral("ana.example.com");
    QTest::newRow("no local part") << QStringLiteral("@example.com");
    QTest::newRow("no domain") << QStringLiteral("ana@");
    QTest::newRow("blank") << QStringLiteral("ana @example.com");
    QTest::newRow("no-break space") << QStringLiteral("ana\u00A0@example.com");
    QTest::newRow("line separator") << QStringLiteral("ana@example.com\u2028Bcc: intruso@example.com");
    QTest::newRow("control character") << QStringLiteral("ana\x01@example.com");
    QTest::newRow("delete") << QStringLiteral("ana\x7f@example.com");
    QTest::newRow("next line (C1)") << QStringLiteral("ana@example.com\u0085");
    // A lone high surrogate, so the string is not valid UTF-16.
    QTest::newRow("half a surrogate pair") << QStringLiteral("ana@ex") + QChar(0xD83D) + QStringLiteral(".com");
    // Characters that show nothing, or not as themselves: what the user reads is not what is used.
    QTest::newRow("zero-width space") << QStringLiteral("ana\u200B@example.com");
    QTest::newRow("zero-width joiner") << QStringLiteral("an\u200Da@example.com");
    QTest::newRow("right-to-left override") << QStringLiteral("ana@\u202Emoc.elpmaxe");
    QTest::newRow("first strong isolate") << QStringLiteral("\u2068ana@example.com\u2069");
    QTest::newRow("byte order mark") << QStringLiteral("\uFEFFana@example.com");
    QTest::newRow("soft hyphen") << QStringLiteral("ana@exam\u00ADple.com");
    // One character that takes two UTF-16 units; it must be refused like the others.
    QTest::newRow("tag letter, beyond 16 bits") << QStringLiteral("ana@example.com") + QString::fromUcs4(U"\U000E0041");
    QTest::newRow("variation selector") << QStringLiteral("ana\uFE0F@example.com");
    QTest::newRow("Hangul filler") << QStringLiteral("ana\u3164@example.com");
    QTest::newRow("private use") << QStringLiteral("ana\uE000@example.com");
    QTest::newRow("unassigned") << QStringLiteral("ana@example.com\u0378");
    QTest::newRow("noncharacter") << QStringLiteral("ana\uFFFF@example.com");
}

// An address must be one mailbox and nothing else; any other is refused by name.
void TestPlatformMail::refusedAddresses()
{
    QFETCH(QString, address);
    mail::TJclEmail m;
    // The first recipient is valid, so the error has to be about the CC address.
    m.Recipients.Add(QStringLiteral("ok@example.com"), QString(), mail::rkTO);
    m.Recipients.Add(address, QStringLiteral("Ana"), mail::rkCC);
    try {
        mail::ComposeDraft(m);
        QFAIL("refused address was accepted");
    } catch (const rtl::EMailError& e) {
        // The message must quote the address exactly as given, e.g. with its CR LF in the
        // line-break row.
        QCOMPARE(e.Message(), QStringLiteral("La direccion de correo \"%1\" no es valida").arg(address));
    }
    // CheckAddress must refuse the same value on its own, outside a draft.
    QVERIFY_THROWS_EXCEPTION(rtl::EMailError, mail::CheckAddress(address));
    mail::CheckAddress(QStringLiteral("ana.nunez+licencias@sub.example.com"));  // a plain one passes
}

void TestPlatformMail::addressesBeyondAscii_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("readBack");  // the address a mail program reads
    QTest::addColumn<QString>("written");   // as the header carries it
    // readBack is what GMime decodes, and written is what the To header carries. A domain goes out
    // in its ASCII form, e.g. "españa.es" as "xn--espaa-rta.es", and comes back in Unicode; the
    // local part stays unchanged in UTF-8.
    QTest::newRow("domain") << QStringLiteral("ana@españa.es") << QString() << QStringLiteral("ana@españa.es")
                            << QStringLiteral("ana@xn--espaa-rta.es");
    QTest::newRow("local part") << QStringLiteral("josé@ejemplo.es") << QStringLiteral("José")
                                << QStringLiteral("josé@ejemplo.es") << QStringLiteral("josé@ejemplo.es");
    // Only the domain is lowered, to "españa.es"; the local part "José" keeps its capital.
    QTest::newRow("both, domain in capitals") << QStringLiteral("José@ESPAÑA.es") << QString()
                                              << QStringLiteral("José@españa.es") << QStringLiteral("José@xn--espaa-rta.es");
    QTest::newRow("domain given in its ASCII form") << QStringLiteral("ana@xn--espaa-rta.es") << QStringLiteral("Ana")
                                                    << QStringLiteral("ana@españa.es") << QStringLiteral("ana@xn--espaa-rta.es");
    QTest::newRow("outside the code page") << QStringLiteral("łukasz@łódź.pl") << QString() << QStringLiteral("łukasz@łódź.pl")
                                           << QStringLiteral("łukasz@xn--d-uga0v4h.pl");
    // The combining acute accent is kept as a separate character, not merged into "é", in both
    // forms.
    QTest::newRow("accent as a combining mark") << QStringLiteral("jose\u0301@ejemplo.es") << QString()
                                                << QStringLiteral("jose\u0301@ejemplo.es") << QStringLiteral("jose\u0301@ejemplo.es");
    QTest::newRow("letter beyond 16 bits") << QString::fromUcs4(U"\U00020BB7@ejemplo.es") << QString()
                                           << QString::fromUcs4(U"\U00020BB7@ejemplo.es") << QString::fromUcs4(U"\U00020BB7@ejemplo.es");
    // A name that looks like an encoded word must read back literally, as in the header rows.
    QTest::newRow("name written as encoded words") << QStringLiteral("josé@españa.es") << QStringLiteral("=?utf-8?B?SGFja2Vk?=")
                                                   << QStringLiteral("josé@españa.es") << QStringLiteral("josé@xn--espaa-rta.es");
}

// Letters beyond ASCII are taken and reach the mail program as written: the domain in the
// ASCII form every program and server reads, the local part in UTF-8.
void TestPlatformMail::addressesBeyondAscii()
{
    QFETCH(QString, address);
    QFETCH(QString, name);
    QFETCH(QString, readBack);
    QFETCH(QString, written);
    // CheckAddress throws on refusal, so reaching the next line means it accepted the address.
    mail::CheckAddress(address);
    mail::TJclEmail m;
    m.Recipients.Add(address, name, mail::rkTO);
    m.Recipients.Add(QStringLiteral("ok@example.com"), QString(), mail::rkTO);
    const mimetest::Draft d = mimetest::read(mail::ComposeDraft(m));
    QVERIFY(d.parsed);
    QCOMPARE(d.to, (QList<mimetest::Mailbox>{{name, readBack}, {QString(), QStringLiteral("ok@example.com")}}));
    // The raw To value is searched for the written form, because GMime's reading has already
    // turned the domain back to Unicode.
    QVERIFY2(QString::fromUtf8(d.header("To")).contains(written), d.header("To").constData());
}

void TestPlatformMail::failedHandOver_data()
{
    // setup picks the failure staged below; named is a piece the error message must contain, such
    // as the program's name in quotes or the path at fault.
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("named");  // what the error names
    QTest::newRow("no program installed") << "none" << "No hay ningun programa de correo instalado";
    // Position 3 with a single program installed; the error must name the position as "numero 3".
    QTest::newRow("position outside the list") << "outside" << "numero 3";
    QTest::newRow("no command") << "nocommand" << "\"Correo\"";
    QTest::newRow("blank command") << "blank" << "\"Correo\"";
    QTest::newRow("program missing") << "missing" << "\"Correo\" (/nonexistent/bin/mailer)";
    QTest::newRow("program not executable") << "notexec" << "\"Correo\"";
    QTest::newRow("attachment missing") << "attachment" << "/nonexistent/factura.pdf";
    QTest::newRow("attachment is a folder") << "folder attachment" << "\": es una carpeta";
    QTest::newRow("temporary folder missing") << "no temporary folder" << "/falta\": la carpeta no existe";
    QTest::newRow("address refused") << "address" << "\"ana@example.com\r\n\"";
}

// Every failure is raised naming its cause, and no draft stays in the temporary folder.
void TestPlatformMail::failedHandOver()
{
    QFETCH(QString, setup);
    QFETCH(QString, named);
    testenv::FreshRegistry reg;
    QTemporaryDir tmp;
    QTemporaryDir work;
    // For the missing-folder row TMPDIR points at a child of tmp that is never created. Every
    // other row drafts straight into tmp, which must be empty at the end.
    const mailtest::TempDirOverride tmpdir(setup == "no temporary folder" ? tmp.filePath(QStringLiteral("falta")) : tmp.path());

    const QString program = QStringLiteral("Correo");
    int position = 0;
    // Each setup installs "Correo" in a different broken way. The last branch installs a working
    // /bin/true for rows whose fault lies in the message, and "none" installs nothing.
    if (setup == "outside") {
        installProgram(program, QStringLiteral("/bin/true"));
        position = 3;
    } else if (setup == "nocommand") {
        installProgram(program);
    } else if (setup == "blank") {
        installProgram(program, QStringLiteral("   "));
    } else if (setup == "missing") {
        installProgram(program, QStringLiteral("/nonexistent/bin/mailer -compose"));
    } else if (setup == "notexec") {
        // A script file installed as the command; unlike Recorder's script, no execute permission
        // is set on it here.
        const QString plain = work.filePath(QStringLiteral("mailer"));
        testenv::writeFile(plain, "#!/bin/sh\n");
        installProgram(program, plain);
    } else if (setup != "none") {
        installProgram(program, QStringLiteral("/bin/true"));
    }

    // The message object reads the installed programs when it is made, so it must come after the
    // setup above.
    mail::TJclEmail m;  // lists the programs installed now
    m.SelectedClientIndex = position;
    m.Recipients.Add(QStringLiteral("ana@example.com"), QStringLiteral("Ana"), mail::rkTO);
    if (setup == "attachment") {
        m.AttachmentFiles << QStringLiteral("/nonexistent/factura.pdf");
        m.Attachments << QStringLiteral("factura.pdf");
    } else if (setup == "folder attachment") {
        m.AttachmentFiles << work.path();
        m.Attachments << QStringLiteral("factura.pdf");
    } else if (setup == "address") {
        // A CR LF inside a BCC address must stop the send, and the error must quote the address.
        m.Recipients.Add(QStringLiteral("ana@example.com\r\n"), QString(), mail::rkBCC);
    }

    try {
        m.Send();
        QFAIL("the hand-over succeeded");
    } catch (const rtl::EMailError& e) {
        QVERIFY2(e.Message().contains(named), qPrintable(e.Message()));
    }
    // Nothing, not even an empty folder, may remain in tmp after a failure, including for the
    // missing-folder row.
    QCOMPARE(mailtest::contents(tmp.path()), QStringList());
}

// The programs are numbered as they were when the message object was made: one installed
// since, first in the registry's order, does not take the draft; nor is a program installed
// since reachable.
void TestPlatformMail::numberingFixedAtCreation()
{
    // The scene provides a fresh registry, TMPDIR and a recorder whose command puts the draft's
    // path after "-compose".
    const mailtest::HandOverScene scene;
    installProgram(QStringLiteral("Correo"), scene.recorder.command());

    mail::TJclEmail m;
    // Installed after m was made, and it sorts before "Correo"; ClientNames must still list only
    // "Correo", so index 0 stays with the recorder.
    installProgram(QStringLiteral("AAA Otro"), QStringLiteral("/nonexistent/otro"));
    QCOMPARE(m.ClientNames, QStringList{QStringLiteral("Correo")});
    m.SelectedClientIndex = 0;
    m.Subject = QStringLiteral("Prueba");
    QVERIFY(m.Send());
    const QStringList args = scene.recorder.arguments();
    // Two arguments, "-compose" and then the draft's path; reading that file back confirms it is
    // this message.
    QCOMPARE(args.size(), 2);
    QCOMPARE(mimetest::read(testenv::readFile(args.at(1))).subject, QStringLiteral("Prueba"));

    // Index 1 exists only in the current registry, not in the list fixed at creation, so Send must
    // refuse it.
    m.SelectedClientIndex = 1;
    QVERIFY_THROWS_EXCEPTION(rtl::EMailError, m.Send());
}

// A program that starts takes the draft over: it stays, in a folder for its owner only.
void TestPlatformMail::handOverKeepsDraftPrivate()
{
    testenv::FreshRegistry reg;
    QTemporaryDir tmp;
    const mailtest::TempDirOverride tmpdir(tmp.path());
    // /bin/true starts and exits at once without touching the draft, so whatever Send wrote stays
    // behind.
    installProgram(QStringLiteral("Correo"), QStringLiteral("/bin/true"));
    mail::TJclEmail m;
    m.SelectedClientIndex = 0;
    m.Subject = QStringLiteral("Prueba");
    QVERIFY(m.Send());

    const QStringList left = mailtest::contents(tmp.path());
    // The test takes the first entry as the folder and the second as the draft inside it, which
    // must end in ".eml".
    QCOMPARE(left.size(), 2);
    const QString folder = tmp.filePath(left.at(0));
    QVERIFY(QFileInfo(folder).isDir());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther;
    // No group or other permission bit may be set on the folder, so only its owner can reach the
    // draft.
    QCOMPARE(QFileInfo(folder).permissions() & others, QFile::Permissions());
    QVERIFY(left.at(1).endsWith(QLatin1String(".eml")));
}

// Runs the cases with a QCoreApplication and no GUI; the moc include supplies the slots' metadata.
QTEST_GUILESS_MAIN(TestPlatformMail)
#include "test_platform_mail.moc"
