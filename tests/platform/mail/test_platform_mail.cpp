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

class TestPlatformMail : public QObject {
    Q_OBJECT

private slots:
    void programsAndCommands();
    void headerTexts_data();
    void headerTexts();
    void partsInOrder();
    void refusedAddresses_data();
    void refusedAddresses();
    void failedHandOver_data();
    void failedHandOver();
    void handOverKeepsDraftPrivate();
};

void TestPlatformMail::programsAndCommands()
{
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

void TestPlatformMail::headerTexts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");  // after the trip through the ANSI code page

    const QString accents = QStringLiteral("Importación – lote Ñandú €");
    QTest::newRow("plain") << QStringLiteral("Licencias de marzo") << QStringLiteral("Licencias de marzo");
    QTest::newRow("accents") << accents << accents;
    QTest::newRow("outside the code page") << QStringLiteral("Łódź") << QStringLiteral("?ód?");
    QTest::newRow("line break") << QStringLiteral("Hola\r\nBcc: intruso@example.com")
                                << QStringLiteral("Hola\r\nBcc: intruso@example.com");
    QTest::newRow("quotes and comma") << QStringLiteral("Doe, \"JJ\" \\ John") << QStringLiteral("Doe, \"JJ\" \\ John");
    QTest::newRow("long") << QString(150, QChar(0xE1)) + QStringLiteral(" fin") << QString(150, QChar(0xE1)) + QStringLiteral(" fin");
    QTest::newRow("empty") << QString() << QString();
}

// A text goes into the subject and a recipient's name exactly, and cannot add a header.
void TestPlatformMail::headerTexts()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    mail::TJclEmail m;
    m.Subject = text;
    m.Recipients.Add(QStringLiteral("ana@example.com"), text, mail::rkTO);
    const QByteArray draft = mail::ComposeDraft(m);

    const mimetest::Part p = mimetest::parse(draft);
    QCOMPARE(p.header("x-unsent"), QByteArray("1"));
    QCOMPARE(mimetest::decodeWords(p.header("subject")), expected);
    const auto to = mimetest::addresses(p.header("to"));
    QCOMPARE(to.size(), 1);
    QCOMPARE(to.at(0).first, expected);
    QCOMPARE(to.at(0).second, QStringLiteral("ana@example.com"));
    QCOMPARE(p.headerCount("bcc"), 0);
    for (const QByteArray& line : draft.left(draft.indexOf("\r\n\r\n")).split('\n')) {
        QVERIFY2(line.size() <= 78, line.constData());
        for (const char c : line) QVERIFY2(c == '\r' || (c >= 0x20 && c <= 0x7E), line.constData());
    }
}

// Body first, then every attachment in order under its shown name, with its bytes exactly.
void TestPlatformMail::partsInOrder()
{
    QTemporaryDir dir;
    QByteArray binary;
    for (int i = 0; i < 256; ++i) binary.append(static_cast<char>(i));
    const QString first = dir.filePath(QStringLiteral("año ł.bin"));
    const QString second = dir.filePath(QStringLiteral("b.txt"));
    testenv::writeFile(first, binary);
    testenv::writeFile(second, "segundo\n");

    mail::TJclEmail m;
    m.Body = QStringLiteral("Línea uno\r\n€ dos\r\n");
    m.AttachmentFiles << first << second;
    m.Attachments << QStringLiteral("Factura año \"2024\".bin") << second;
    const mimetest::Part p = mimetest::parse(mail::ComposeDraft(m));
    QVERIFY(p.header("content-type").startsWith("multipart/mixed"));

    const QList<mimetest::Part> parts = mimetest::children(p);
    QCOMPARE(parts.size(), 3);
    QVERIFY(parts[0].header("content-type").startsWith("text/plain"));
    QCOMPARE(mimetest::param(parts[0].header("content-type"), "charset"), QStringLiteral("windows-1252"));
    QCOMPARE(rtl::FromAnsi(mimetest::decodedBody(parts[0])), m.Body);
    QVERIFY(parts[1].header("content-disposition").startsWith("attachment"));
    QCOMPARE(mimetest::param(parts[1].header("content-disposition"), "filename"), m.Attachments[0]);
    QCOMPARE(mimetest::decodedBody(parts[1]), binary);
    QCOMPARE(mimetest::param(parts[2].header("content-disposition"), "filename"), second);
    QCOMPARE(mimetest::decodedBody(parts[2]), QByteArray("segundo\n"));

    m.HtmlBody = true;
    QVERIFY(mimetest::children(mimetest::parse(mail::ComposeDraft(m)))[0].header("content-type").startsWith("text/html"));
}

void TestPlatformMail::refusedAddresses_data()
{
    QTest::addColumn<QString>("address");
    QTest::newRow("line break") << QStringLiteral("ana@example.com\r\nBcc: intruso@example.com");
    QTest::newRow("angle brackets") << QStringLiteral("ana@example.com> <otro@example.com");
    QTest::newRow("not ASCII") << QStringLiteral("ana@exämple.com");
    QTest::newRow("empty") << QString();
}

// An address stands in the header as it is; one that would break it is refused by name.
void TestPlatformMail::refusedAddresses()
{
    QFETCH(QString, address);
    mail::TJclEmail m;
    m.Recipients.Add(QStringLiteral("ok@example.com"), QString(), mail::rkTO);
    m.Recipients.Add(address, QStringLiteral("Ana"), mail::rkCC);
    try {
        mail::ComposeDraft(m);
        QFAIL("refused address was accepted");
    } catch (const rtl::EMailError& e) {
        QCOMPARE(e.Message(), QStringLiteral("La direccion de correo \"%1\" no es valida").arg(address));
    }
}

void TestPlatformMail::failedHandOver_data()
{
    QTest::addColumn<QString>("setup");
    QTest::addColumn<QString>("named");  // what the error names
    QTest::newRow("no program installed") << "none" << "No hay ningun programa de correo instalado";
    QTest::newRow("position outside the list") << "outside" << "numero 3";
    QTest::newRow("no command") << "nocommand" << "\"Correo\"";
    QTest::newRow("blank command") << "blank" << "\"Correo\"";
    QTest::newRow("program missing") << "missing" << "\"Correo\" (/nonexistent/bin/mailer)";
    QTest::newRow("program not executable") << "notexec" << "\"Correo\"";
    QTest::newRow("attachment missing") << "attachment" << "/nonexistent/factura.pdf";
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
    const mailtest::TempDirOverride tmpdir(tmp.path());

    const QString program = QStringLiteral("Correo");
    mail::TJclEmail m;
    m.SelectedClientIndex = 0;
    m.Recipients.Add(QStringLiteral("ana@example.com"), QStringLiteral("Ana"), mail::rkTO);
    if (setup == "outside") {
        installProgram(program, QStringLiteral("/bin/true"));
        m.SelectedClientIndex = 3;
    } else if (setup == "nocommand") {
        installProgram(program);
    } else if (setup == "blank") {
        installProgram(program, QStringLiteral("   "));
    } else if (setup == "missing") {
        installProgram(program, QStringLiteral("/nonexistent/bin/mailer -compose"));
    } else if (setup == "notexec") {
        const QString plain = work.filePath(QStringLiteral("mailer"));
        testenv::writeFile(plain, "#!/bin/sh\n");
        installProgram(program, plain);
    } else if (setup == "attachment") {
        installProgram(program, QStringLiteral("/bin/true"));
        m.AttachmentFiles << QStringLiteral("/nonexistent/factura.pdf");
        m.Attachments << QStringLiteral("factura.pdf");
    } else if (setup == "address") {
        installProgram(program, QStringLiteral("/bin/true"));
        m.Recipients.Add(QStringLiteral("ana@example.com\r\n"), QString(), mail::rkBCC);
    }

    try {
        m.Send();
        QFAIL("the hand-over succeeded");
    } catch (const rtl::EMailError& e) {
        QVERIFY2(e.Message().contains(named), qPrintable(e.Message()));
    }
    QCOMPARE(mailtest::contents(tmp.path()), QStringList());
}

// A program that starts takes the draft over: it stays, in a folder for its owner only.
void TestPlatformMail::handOverKeepsDraftPrivate()
{
    testenv::FreshRegistry reg;
    QTemporaryDir tmp;
    const mailtest::TempDirOverride tmpdir(tmp.path());
    installProgram(QStringLiteral("Correo"), QStringLiteral("/bin/true"));
    mail::TJclEmail m;
    m.SelectedClientIndex = 0;
    m.Subject = QStringLiteral("Prueba");
    QVERIFY(m.Send());

    const QStringList left = mailtest::contents(tmp.path());
    QCOMPARE(left.size(), 2);
    const QString folder = tmp.filePath(left.at(0));
    QVERIFY(QFileInfo(folder).isDir());
    const QFile::Permissions others = QFile::ReadGroup | QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther |
                                      QFile::WriteOther | QFile::ExeOther;
    QCOMPARE(QFileInfo(folder).permissions() & others, QFile::Permissions());
    QVERIFY(left.at(1).endsWith(QLatin1String(".eml")));
}

QTEST_GUILESS_MAIN(TestPlatformMail)
#include "test_platform_mail.moc"
