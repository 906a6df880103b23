// The web client and the template download against a real server on loopback and a real
// squid proxy, with a private registry.
#include "support/HttpsClient.h"
#include "support/Funciones.h"

#include "platform/registry/registry.h"
#include "platform/rtl/errors.h"
#include "squidproxy.h"
#include "testserver.h"
#include "tests/common/testenv.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QScopeGuard>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>

#include <memory>

using httptest::Response;
using httptest::Server;
using HttpsClient::THttpsClient;

namespace {

// The registry key that writeProxyKey, readProxyKey and proxyKeyExists use. THttpsClient reads its
// proxy settings from here when it is constructed. init builds a new testenv::FreshRegistry before
// each case, so a key written by one case does not reach the next.
const QString proxyKey = QStringLiteral("Software\\Tarvelo\\Proxy");
// These are the value names that readProxyKey reports. A value stored under any other name under
// the key never shows up in its map, so the comparisons below only cover these five.
const QStringList proxyValues = {"HOST", "PORT", "AUTENTICATION", "USER", "PASS"};

// Values to store: a QString is written as a string, an int as an integer.
void writeProxyKey(const QVariantMap& values)
{
    registry::TRegistry reg;
    // The key is opened with create set to true, so writing into an empty registry makes the key
    // first.
    QVERIFY(reg.OpenKey(proxyKey, true));
    for (auto it = values.begin(); it != values.end(); ++it) {
        // Only a QVariant that holds an int becomes an integer value. Everything else is stored as
        // a string, including a QString of digits such as "3128". This lets the data rows store a
        // PORT or AUTENTICATION of the wrong kind on purpose.
        if (it.value().typeId() == QMetaType::Int) reg.WriteInteger(it.key(), it.value().toInt());
        else reg.WriteString(it.key(), it.value().toString());
    }
    // CloseKey is called before returning, so the client constructed next opens the key with these
    // values already in it.
    reg.CloseKey();
}

// The proxy key as stored: a string value as a QString, an integer as an int; a missing one absent.
QVariantMap readProxyKey()
{
    QVariantMap out;
    registry::TRegistry reg;
    // When the key is missing, the result is an empty map. That never equals defaults(), so
    // comparing against defaults also checks that the client created the key.
    if (!reg.OpenKey(proxyKey, false)) return out;
    for (const QString& name : proxyValues) {
        // Absent values are left out of the map rather than filled in. This lets the "after" rows
        // show exactly which values the client added.
        if (!reg.ValueExists(name)) continue;
        // ReadString throws ERegistryException when the value is not a string. The catch then
        // reads it as an integer, so the map keeps the stored kind: "3128" and 3128 compare
        // unequal.
        try {
            out[name] = reg.ReadString(name);
        } catch (const rtl::ERegistryException&) {
            out[name] = int(reg.ReadInteger(name));
        }
    }
    reg.CloseKey();
    return out;
}

// The key is opened without create. A false result therefore means nothing has made the key, which
// seteo_proxy_explicitRecord uses to show that a proxy record leaves the registry alone.
bool proxyKeyExists()
{
    registry::TRegistry reg;
    return reg.OpenKey(proxyKey, false);
}

// The values a first start stores: PORT and AUTENTICATION as the integer 0, and HOST, USER and
// PASS as empty strings. The kinds matter because readProxyKey keeps them.
QVariantMap defaults()
{
    return {{"HOST", QString()}, {"PORT", 0}, {"AUTENTICATION", 0}, {"USER", QString()}, {"PASS", QString()}};
}

QString unreachable(const QString& path = "/")
{
    return QStringLiteral("http://127.0.0.1:%1%2").arg(httptest::closedPort()).arg(path);
}

} // namespace

// Qt Test cases for THttpsClient and for the Funciones download helpers. Each case gets a new
// registry and a new plain Server, while one squid proxy is shared by the whole run. Several cases
// change the globals HttpsClient::HttpsClientProxy and Funciones::LimitesDescarga, so init and
// scope guards put them back.
class TestHttpsClient : public QObject {
    Q_OBJECT

private slots:
    // Squid is started once for every case. If it fails, the check reports the error text that
    // start filled in.
    void initTestCase()
    {
        QString error;
        QVERIFY2(squid.start(&error), qPrintable(error));
    }
    void cleanupTestCase() { squid.stop(); }

    // Runs before each case. The old registry is dropped before the fresh one is made, so two
    // never exist at once.
    void init()
    {
        reg.reset();
        reg = std::make_unique<testenv::FreshRegistry>();
        server = std::make_unique<Server>();
        // finalization empties the text fields of the global proxy record, as
        // finalization_clearsRecordTexts checks. The two numbers are zeroed by hand so that a
        // record set by an earlier case does not reach the next client.
        HttpsClient::finalization();
        HttpsClient::HttpsClientProxy.Autentication = 0;
        HttpsClient::HttpsClientProxy.Port = 0;
    }
    // Runs after each case. Global state is cleared first, then the server, and the registry last.
    void cleanup()
    {
        HttpsClient::finalization();
        server.reset();
        reg.reset();
    }

    // Checks the state of a freshly constructed client with no proxy record and an empty registry.
    void create_fixesSettings()
    {
        THttpsClient client;
        QCOMPARE(client.httpRes, 0);
        QVERIFY(client.SoapAction.isEmpty());
        QVERIFY(client.Headers().isEmpty());
        QVERIFY(client.SSLEnabled);
        QCOMPARE(client.Versions, http::TSBVersions(31));
        QCOMPARE(client.HTTPVersion, http::hvHTTP11);
        QCOMPARE(client.SocketTimeout, 0);
        QCOMPARE(client.RequestParameters.Connection, QStringLiteral("Keep-Alive"));
        QCOMPARE(client.RequestParameters.ContentType, QStringLiteral("text/xml;charset=ISO-8859-1"));
        QVERIFY(client.RequestParameters.Username.isEmpty());
        // CookieManager and OutputStream are both created by the constructor. Get and GetStream
        // later reuse OutputStream, as getStream_ownedByTheClient shows.
        QVERIFY(client.CookieManager != nullptr);
        QVERIFY(client.OutputStream != nullptr);
        // First start for this user: the key is made with every default, and no proxy is used.
        QCOMPARE(readProxyKey(), defaults());
        QCOMPARE(client.UseHTTPProxy, false);
    }

    // initialization creates the global client Funciones::Pag. Doing so writes the default proxy
    // key and sends no request to the server.
    void startUp_createsGlobalClient()
    {
        Funciones::initialization();
        QVERIFY(Funciones::Pag != nullptr);
        QCOMPARE(readProxyKey(), defaults());
        QCOMPARE(server->requests().size(), 0);
        // Pag is deleted and set to null so that no later case sees a client from this one.
        delete Funciones::Pag;
        Funciones::Pag = nullptr;
    }

    // Each row gives the stored values and what the client should do with them. The last column is
    // the key as it should look afterwards, with the values the client added on its first start.
    void seteo_proxy_fromRegistry_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::addColumn<bool>("use");
        QTest::addColumn<QString>("host");
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("user");
        QTest::addColumn<QVariantMap>("after");

        // When only HOST is stored, the client adds the four other values with their defaults. The
        // stored PORT 0 makes it fall back to port 3128.
        QVariantMap onlyHostAfter = defaults();
        onlyHostAfter["HOST"] = "proxy.local";
        QTest::newRow("only HOST: completed, port 3128") << QVariantMap{{"HOST", "proxy.local"}} << true << "proxy.local"
                                                       << 3128 << int(http::wtaNoAuthentication) << "" << onlyHostAfter;

        // AUTENTICATION maps to a scheme in these rows: 1 gives basic, 2 digest and 3 NTLM. In the
        // row that follows, 5 gives no authentication.
        const QVariantMap full{{"HOST", "10.0.0.1"}, {"PORT", 8080}, {"AUTENTICATION", 1}, {"USER", "u"}, {"PASS", "p"}};
        QTest::newRow("all set, basic") << full << true << "10.0.0.1" << 8080 << int(http::wtaBasic) << "u" << full;
        QVariantMap digest = full;
        digest["AUTENTICATION"] = 2;
        QTest::newRow("digest") << digest << true << "10.0.0.1" << 8080 << int(http::wtaDigest) << "u" << digest;
        QVariantMap ntlm = full;
        ntlm["AUTENTICATION"] = 3;
        QTest::newRow("NTLM") << ntlm << true << "10.0.0.1" << 8080 << int(http::wtaNTLM) << "u" << ntlm;
        QVariantMap five = full;
        five["AUTENTICATION"] = 5;
        QTest::newRow("AUTENTICATION 5: no authentication")
            << five << true << "10.0.0.1" << 8080 << int(http::wtaNoAuthentication) << "u" << five;
        QVariantMap badPort = full;
        // 70000 is above 65535, the largest TCP port. The client keeps 3128, but the stored value
        // is not rewritten.
        badPort["PORT"] = 70000;
        QTest::newRow("port out of range keeps 3128")
            << badPort << true << "10.0.0.1" << 3128 << int(http::wtaBasic) << "u" << badPort;

        // HOST is not trimmed, so three spaces count as a host and turn the proxy on.
        QVariantMap blanks = defaults();
        blanks["HOST"] = "   ";
        QTest::newRow("HOST of blanks counts as set")
            << QVariantMap{{"HOST", "   "}} << true << "   " << 3128 << int(http::wtaNoAuthentication) << "" << blanks;

        // Present values stay as they are, empty or of the wrong kind, while HOST is empty.
        const QVariantMap kept{{"HOST", ""}, {"PORT", "no es número"}, {"AUTENTICATION", ""}, {"USER", "guardado"}};
        // Only the missing PASS is added. seteo_proxy_wrongKindFails shows that values of the
        // wrong kind throw once HOST is set, but here, with an empty HOST, they cause no failure.
        QVariantMap keptAfter = kept;
        keptAfter["PASS"] = QString();
        // With an empty HOST the proxy stays off. The port still reports 3128 and the scheme stays
        // at no authentication.
        QTest::newRow("existing values never rewritten") << kept << false << "" << 3128
                                                         << int(http::wtaNoAuthentication) << "" << keptAfter;
    }
    void seteo_proxy_fromRegistry()
    {
        QFETCH(QVariantMap, stored);
        QFETCH(bool, use);
        QFETCH(QString, host);
        QFETCH(int, port);
        QFETCH(int, auth);
        QFETCH(QString, user);
        QFETCH(QVariantMap, after);
        // The key is written before the client is constructed because the constructor is where the
        // settings are read.
        writeProxyKey(stored);
        THttpsClient client;
        QCOMPARE(client.UseHTTPProxy, use);
        QCOMPARE(client.HTTPProxyHost, host);
        QCOMPARE(client.HTTPProxyPort(), port);
        QCOMPARE(int(client.HTTPProxyAuthentication), auth);
        QCOMPARE(client.HTTPProxyUsername, user);
        QCOMPARE(readProxyKey(), after);
        // A later start changes nothing more.
        THttpsClient again;
        // A second client on the same key must leave the stored map exactly as it was after the
        // first.
        QCOMPARE(readProxyKey(), after);
    }

    // Each row sets HOST, which makes the client read every value. One value in each row has the
    // wrong kind.
    void seteo_proxy_wrongKindFails_data()
    {
        QTest::addColumn<QVariantMap>("stored");
        QTest::newRow("PORT a string") << QVariantMap{{"HOST", "proxy"}, {"PORT", "3128"}};
        QTest::newRow("AUTENTICATION a string") << QVariantMap{{"HOST", "proxy"}, {"AUTENTICATION", "1"}};
        QTest::newRow("USER an integer") << QVariantMap{{"HOST", "proxy"}, {"USER", 7}};
        QTest::newRow("HOST an integer") << QVariantMap{{"HOST", 1}};
    }
    void seteo_proxy_wrongKindFails()
    {
        QFETCH(QVariantMap, stored);
        writeProxyKey(stored);
        // The constructor lets ERegistryException escape instead of falling back to a default
        // value.
        QVERIFY_THROWS_EXCEPTION(rtl::ERegistryException, THttpsClient());
    }

    // The global HttpsClientProxy record takes precedence over the registry whenever its Host
    // holds something other than blanks. AUTENTICATION 9 keeps no authentication, and port 0 keeps
    // 3128.
    void seteo_proxy_explicitRecord_data()
    {
        QTest::addColumn<QString>("recordHost");
        QTest::addColumn<int>("recordAuth");
        QTest::addColumn<int>("recordPort");
        QTest::addColumn<bool>("registryUsed");
        QTest::addColumn<int>("auth");
        QTest::addColumn<int>("port");
        QTest::newRow("record names a host") << "10.1.1.1" << 2 << 8081 << false << int(http::wtaDigest) << 8081;
        QTest::newRow("record host kept untrimmed") << " 10.1.1.1 " << 3 << 8081 << false << int(http::wtaNTLM) << 8081;
        QTest::newRow("other number keeps the choice") << "10.1.1.1" << 9 << 0 << false
                                                       << int(http::wtaNoAuthentication) << 3128;
        // A Host made of blanks and a tab does not count here, unlike a HOST of blanks in the
        // registry. The registry values apply instead, and the record's user and password are not
        // used.
        QTest::newRow("record host of blanks: registry applies") << " \t " << 1 << 8081 << true << int(http::wtaBasic)
                                                                 << 9999;
    }
    void seteo_proxy_explicitRecord()
    {
        QFETCH(QString, recordHost);
        QFETCH(int, recordAuth);
        QFETCH(int, recordPort);
        QFETCH(bool, registryUsed);
        QFETCH(int, auth);
        QFETCH(int, port);
        HttpsClient::HttpsClientProxy.Host = recordHost;
        HttpsClient::HttpsClientProxy.user = "ruser";
        HttpsClient::HttpsClientProxy.password = "rpass";
        HttpsClient::HttpsClientProxy.Autentication = recordAuth;
        HttpsClient::HttpsClientProxy.Port = recordPort;
        // PASS is left out of the registry on purpose. If the registry applies, the expected
        // password is therefore empty rather than the record's "rpass".
        if (registryUsed)
            writeProxyKey({{"HOST", "reg.host"}, {"PORT", 9999}, {"AUTENTICATION", 1}, {"USER", "reguser"}});
        THttpsClient client;
        QVERIFY(client.UseHTTPProxy);
        QCOMPARE(client.HTTPProxyHost, registryUsed ? QStringLiteral("reg.host") : recordHost);
        QCOMPARE(client.HTTPProxyUsername, registryUsed ? QStringLiteral("reguser") : QStringLiteral("ruser"));
        QCOMPARE(client.HTTPProxyPassword, registryUsed ? QString() : QStringLiteral("rpass"));
        QCOMPARE(int(client.HTTPProxyAuthentication), auth);
        QCOMPARE(client.HTTPProxyPort(), port);
        QCOMPARE(proxyKeyExists(), registryUsed);  // the record leaves the registry alone
    }

    // Only the three text fields are checked. The numbers are zeroed in init for that reason.
    void finalization_clearsRecordTexts()
    {
        HttpsClient::HttpsClientProxy = {"h", "u", "p", 1, 8080};
        HttpsClient::finalization();
        QVERIFY(HttpsClient::HttpsClientProxy.Host.isEmpty());
        QVERIFY(HttpsClient::HttpsClientProxy.user.isEmpty());
        QVERIFY(HttpsClient::HttpsClientProxy.password.isEmpty());
    }

    // Rows pair a path with the status and text that Get should return. An unreachable server
    // gives 404 with an empty text instead of an exception.
    void get_returnsTextAndStatus_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("text");
        QTest::newRow("ok") << "/ok" << 200 << "hola";
        QTest::newRow("server error with its page") << "/error" << 500 << "<html>fallo</html>";
        QTest::newRow("not found with its page") << "/nada" << 404 << "no handler";
        QTest::newRow("ANSI code page") << "/ansi" << 200 << QStringLiteral("a\u00f1o \u20ac");
        QTest::newRow("server unreachable") << "unreachable" << 404 << "";
        // The connection drops after some of the body has arrived. Get returns what arrived, but
        // httpRes is 404.
        QTest::newRow("connection dropped: what arrived") << "/cortado" << 404 << "parte";
    }
    void get_returnsTextAndStatus()
    {
        QFETCH(QString, target);
        QFETCH(int, status);
        QFETCH(QString, text);
        server->reply("/ok", Response::text(200, "hola"));
        server->reply("/error", Response::text(500, "<html>fallo</html>"));
        // The body is sent as raw single bytes, not UTF-8. The "ANSI code page" row shows the text
        // Get must make of them.
        server->reply("/ansi", Response::text(200, "a\xf1o \x80"));
        Response cut = Response::text(200, "parte y resto");
        // dropAfter 5 stops the server after five bytes of "parte y resto", which leaves "parte".
        cut.dropAfter = 5;
        server->reply("/cortado", cut);
        THttpsClient client;
        // Only the "unreachable" row goes to the closed port. Every other row names a path that
        // the server answers.
        const QString url = target == "unreachable" ? unreachable() : server->url(target);
        QCOMPARE(client.Get(url), text);
        QCOMPARE(client.httpRes, status);
    }

    // The cookie set by the first answer is sent on the second request without its Path attribute.
    // Each Get returns only its own body, so the earlier body does not remain in the client's
    // output.
    void get_cookiesCarriedAndOnlyLastBody()
    {
        Response login = Response::text(200, "primer cuerpo");
        login.addHeader("Set-Cookie", "sesion=abc123; Path=/");
        server->reply("/entrar", login);
        server->reply("/datos", Response::text(200, "segundo"));
        THttpsClient client;
        QCOMPARE(client.Get(server->url("/entrar")), QStringLiteral("primer cuerpo"));
        QCOMPARE(client.Get(server->url("/datos")), QStringLiteral("segundo"));
        const auto requests = server->requests();
        QCOMPARE(requests.size(), 2);
        QCOMPARE(requests.at(0).headerCount("Cookie"), 0);
        QCOMPARE(requests.at(1).header("Cookie"), QByteArray("sesion=abc123"));
    }

    // SoapAction holds a whole header line, name included.
    void soapAction_oneHeaderLine_data()
    {
        QTest::addColumn<QString>("soapAction");
        QTest::newRow("set") << "SOAPAction: \"urn:tarvelo#consulta\"";
        QTest::newRow("empty") << "";
    }
    // For both Get and Post, the client sends a set SoapAction as exactly one SOAPAction header
    // carrying the part after "SOAPAction: ". When SoapAction is empty, no SOAPAction header is
    // sent. Connection comes from RequestParameters each time.
    void soapAction_oneHeaderLine()
    {
        QFETCH(QString, soapAction);
        server->reply("/ws", Response::text(200, "<r/>"));
        THttpsClient client;
        client.SoapAction = soapAction;
        client.Get(server->url("/ws"));
        client.Post(server->url("/ws"), QStringList{"<q/>"});
        const auto requests = server->requests();
        QCOMPARE(requests.size(), 2);
        for (const httptest::Request& r : requests) {
            QCOMPARE(r.headerCount("SOAPAction"), soapAction.isEmpty() ? 0 : 1);
            if (!soapAction.isEmpty()) QCOMPARE(r.header("SOAPAction"), QByteArray("\"urn:tarvelo#consulta\""));
            QCOMPARE(r.header("Connection"), QByteArray("Keep-Alive"));
        }
    }

    // Post sends each list item followed by CR LF, the last one included, as the single bytes that
    // the expected body shows. Content-Type is the constructor's default.
    void post_listInAnsiWithCrLf()
    {
        server->reply("/p", Response::text(202, "aceptado"));
        THttpsClient client;
        QCOMPARE(client.Post(server->url("/p"), QStringList{"<a>ñ</a>", "€"}), QStringLiteral("aceptado"));
        QCOMPARE(client.httpRes, 202);
        const httptest::Request r = server->lastRequest();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.body, QByteArray("<a>\xf1</a>\r\n\x80\r\n"));
        QCOMPARE(r.header("Content-Type"), QByteArray("text/xml;charset=ISO-8859-1"));
    }

    // A failed Post returns an empty string and leaves httpRes as it was: 0 on a new client and
    // 200 after a good Get. A failed Get without a stream sets 404 instead.
    void post_failureKeepsPreviousStatus()
    {
        server->reply("/ok", Response::text(200, "hola"));
        THttpsClient client;
        QBuffer source;
        source.setData("<q/>");
        source.open(QIODevice::ReadOnly);
        // The QIODevice overload and the QStringList overload fail the same way.
        QCOMPARE(client.Post(unreachable(), &source), QString());
        QCOMPARE(client.httpRes, 0);
        client.Get(server->url("/ok"));
        QCOMPARE(client.Post(unreachable(), QStringList{"x"}), QString());
        QCOMPARE(client.httpRes, 200);
    }

    // Get with a caller's stream truncates it and writes from the start, whatever the position.
    // Here the 25-byte old content read from position 4 becomes exactly the 9 bytes "contenido",
    // and the stream is rewound to 0.
    void get_withMemoryStream()
    {
        server->reply("/ok", Response::text(200, "contenido"));
        THttpsClient client;
        QBuffer ms;
        ms.setData("viejo contenido mas largo");
        ms.open(QIODevice::ReadWrite);
        ms.seek(4);
        QCOMPARE(client.Get(server->url("/ok"), ms), QStringLiteral("contenido"));
        QCOMPARE(ms.data(), QByteArray("contenido"));
        QCOMPARE(ms.pos(), 0);
        // A failure leaves the call; the status and the caller's stream stay as they were.
        QVERIFY_THROWS_EXCEPTION(rtl::EHttpError, client.Get(unreachable(), ms));
        QCOMPARE(client.httpRes, 200);
        QCOMPARE(ms.data(), QByteArray("contenido"));
    }

    // GetStream returns the client's own stream, rewound to 0. The caller must not delete it.
    void getStream_ownedByTheClient()
    {
        server->reply("/a", Response::text(200, "alfa"));
        server->reply("/b", Response::text(404, "beta"));
        THttpsClient client;
        HttpsClient::TStringStream* first = client.GetStream(server->url("/a"));
        QCOMPARE(first->pos(), 0);
        QCOMPARE(first->readAll(), QByteArray("alfa"));
        // The next request empties the same stream and fills it again.
        QCOMPARE(client.Get(server->url("/b")), QStringLiteral("beta"));
        // The pointer from GetStream stays valid after the next request, but its content is
        // replaced by that request's body.
        QCOMPARE(first->data(), QByteArray("beta"));
        QCOMPARE(client.httpRes, 404);
        // A failed GetStream throws and leaves httpRes at the status of the last request that
        // succeeded.
        QVERIFY_THROWS_EXCEPTION(rtl::EHttpError, client.GetStream(unreachable()));
        QCOMPARE(client.httpRes, 404);
    }

    void postFile_multipartAndStreamTakenOver_data()
    {
        QTest::addColumn<bool>("reachable");
        QTest::newRow("sent") << true;
        QTest::newRow("server unreachable") << false;
    }
    // PostFile takes over the source buffer and deletes it in both rows, including when the server
    // cannot be reached. The QPointer becomes null once that happens.
    void postFile_multipartAndStreamTakenOver()
    {
        QFETCH(bool, reachable);
        server->reply("/upload", Response::text(200, "subido"));
        THttpsClient client;
        auto* source = new QBuffer;
        source->setData("datos del archivo");
        source->open(QIODevice::ReadOnly);
        QPointer<QBuffer> watch(source);
        const QString text = client.PostFile(reachable ? server->url("/upload") : unreachable(), source, "lic.xml");
        QVERIFY(watch.isNull());
        // An unreachable server gives 404 and an empty text here, the same way Get reports it.
        QCOMPARE(client.httpRes, reachable ? 200 : 404);
        QCOMPARE(text, reachable ? QStringLiteral("subido") : QString());
        if (!reachable) return;
        const QByteArray body = server->lastRequest().body;
        QVERIFY(server->lastRequest().header("Content-Type").startsWith("multipart/form-data"));
        // The multipart body carries a field named "upload" with the text "Upload", then the file
        // under "userfile" with the given file name.
        QVERIFY(body.contains("Content-Disposition: form-data; name=\"upload\"\r\n\r\nUpload\r\n"));
        QVERIFY(body.contains("Content-Disposition: form-data; name=\"userfile\"; filename=\"lic.xml\""));
        QVERIFY(body.contains("\r\n\r\ndatos del archivo\r\n"));
    }

    // SetDnaPass takes USER and PASS from the CONFIG key in the registry and puts them in
    // RequestParameters.
    void setDnaPass_credentialsFromSettings()
    {
        {
            registry::TRegistry r;
            QVERIFY(r.OpenKey("Software\\Tarvelo\\KORVEL\\Ini\\CONFIG", true));
            r.WriteString("USER", "dna");
            r.WriteString("PASS", "clave dna");
            r.CloseKey();
        }
        // The handler answers 401 with a Basic challenge until the Authorization header carries
        // the base64 of "dna:clave dna".
        server->on("/privado", [](const httptest::Request& r) {
            if (r.header("Authorization") == "Basic " + QByteArray("dna:clave dna").toBase64())
                return Response::text(200, "bienvenido");
            Response deny = Response::text(401, "no");
            deny.addHeader("WWW-Authenticate", "Basic realm=\"dna\"");
            return deny;
        });
        THttpsClient client;
        // Before SetDnaPass, the 401 body comes back as the text.
        QCOMPARE(client.Get(server->url("/privado")), QStringLiteral("no"));
        client.SetDnaPass();
        QCOMPARE(client.RequestParameters.Username, QStringLiteral("dna"));
        QCOMPARE(client.Get(server->url("/privado")), QStringLiteral("bienvenido"));
        QCOMPARE(client.httpRes, 200);
    }

    void tls_anyCertificateAccepted_data()
    {
        QTest::addColumn<bool>("withScheme");
        QTest::newRow("https URL") << true;
        QTest::newRow("URL without a scheme") << false;
    }
    // The client finishes a request to the test server's TLS endpoint without any certificate set
    // up for it.
    void tls_anyCertificateAccepted()
    {
        QFETCH(bool, withScheme);
        Server tlsServer(Server::Tls);
        tlsServer.reply("/s", Response::text(200, "seguro"));
        THttpsClient client;
        // A URL with no scheme still gets the answer from the TLS-only server.
        const QString url = withScheme ? tlsServer.url("/s") : QStringLiteral("127.0.0.1:%1/s").arg(tlsServer.port());
        QCOMPARE(client.Get(url), QStringLiteral("seguro"));
        QCOMPARE(client.httpRes, 200);
    }

    // Each row picks squid's port that asks for credentials or its open one, a scheme number, a
    // password and whether the origin uses TLS. The last column is the scheme squid logged for an
    // accepted request, and "-" means no credentials.
    void proxy_throughSquid_data()
    {
        QTest::addColumn<bool>("authPort");
        QTest::addColumn<int>("auth");
        QTest::addColumn<QString>("password");
        QTest::addColumn<bool>("tls");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("scheme");  // of the credentials squid let through
        const QString good = httptest::SquidProxy::password;
        QTest::newRow("no authentication") << false << 0 << QString() << false << 200 << "-";
        QTest::newRow("basic") << true << 1 << good << false << 200 << "Basic";
        QTest::newRow("digest") << true << 2 << good << false << 200 << "Digest";
        QTest::newRow("NTLM") << true << 3 << good << false << 200 << "NTLM";
        QTest::newRow("basic, wrong password") << true << 1 << "mala" << false << 407 << "";
        QTest::newRow("digest, wrong password") << true << 2 << "mala" << false << 407 << "";
        // Credentials are stored, but AUTENTICATION 0 sends none, so squid answers 407.
        QTest::newRow("credentials asked, none chosen") << true << 0 << good << false << 407 << "";
        // With a TLS origin, the request goes through a tunnel, and squid logs the host and port
        // rather than the path.
        QTest::newRow("https tunnel, basic") << true << 1 << good << true << 200 << "Basic";
    }
    void proxy_throughSquid()
    {
        QFETCH(bool, authPort);
        QFETCH(int, auth);
        QFETCH(QString, password);
        QFETCH(bool, tls);
        QFETCH(int, status);
        QFETCH(QString, scheme);
        // The TLS server is built in every row, but only the tls row sends it a request.
        Server tlsServer(Server::Tls);
        Server& origin = tls ? tlsServer : *server;
        origin.reply("/plantilla", Response::text(200, "por el proxy"));
        // The key is written before the client exists, because the constructor reads the proxy
        // settings.
        writeProxyKey({{"HOST", "127.0.0.1"},
                       {"PORT", int(authPort ? squid.authPort() : squid.openPort())},
                       {"AUTENTICATION", auth},
                       {"USER", QString::fromLatin1(httptest::SquidProxy::user)},
                       {"PASS", password}});
        // The client is held in a unique_ptr so it can be destroyed before the log is read.
        auto client = std::make_unique<THttpsClient>();
        QVERIFY(client->UseHTTPProxy);
        const QString text = client->Get(origin.url("/plantilla"));
        // If the status does not match, the message adds the last 2000 characters of squid's cache
        // log.
        QVERIFY2(client->httpRes == status,
                 qPrintable(QStringLiteral("status %1\n%2").arg(client->httpRes).arg(squid.cacheLog().right(2000))));
        client.reset();  // squid logs a tunnel when it closes
        // A refused request must never reach the origin.
        if (status != 200) {
            QCOMPARE(origin.requests().size(), 0);
            return;
        }
        QCOMPARE(text, QStringLiteral("por el proxy"));
        QCOMPARE(origin.requests().size(), 1);
        // squid logs a request once it is done, which may be just after the client has the answer.
        // The log holds the credentials URL-encoded: their scheme ends at the first "%20".
        const QString target = tls ? QStringLiteral("127.0.0.1:%1").arg(origin.port()) : origin.url("/plantilla");
        auto accepted = [&] {
            // Keeps only the log lines that start with status 200 and end with the target. The
            // second space-separated field holds the credentials.
            const QStringList lines = squid.accessLog().filter(QRegularExpression("^200 .* " + QRegularExpression::escape(target) + "$"));
            // The part before the first "%20" is the scheme. For example, "Basic%20xyz" gives
            // "Basic", and a field of "-" stays "-".
            return lines.isEmpty() ? QString() : lines.last().section(u' ', 1, 1).section(QStringLiteral("%20"), 0, 0);
        };
        // QTRY_COMPARE retries until the log line appears or the wait times out.
        QTRY_COMPARE(accepted(), scheme);
        // A tunnel carries the request untouched; otherwise squid marks what it forwards.
        if (!tls) QVERIFY2(origin.lastRequest().header("Via").contains("squid"), origin.lastRequest().header("Via"));
    }

    void proxy_usedWhateverNoProxySays_data()
    {
        QTest::addColumn<QByteArray>("variable");
        QTest::addColumn<QByteArray>("value");
        QTest::newRow("no_proxy=*") << QByteArray("no_proxy") << QByteArray("*");
        QTest::newRow("NO_PROXY=*") << QByteArray("NO_PROXY") << QByteArray("*");
        QTest::newRow("no_proxy names the server") << QByteArray("no_proxy") << QByteArray("localhost,127.0.0.1");
    }
    // A no_proxy or NO_PROXY variable that covers the server does not bypass the proxy from the
    // registry.
    void proxy_usedWhateverNoProxySays()
    {
        QFETCH(QByteArray, variable);
        QFETCH(QByteArray, value);
        qputenv(variable.constData(), value);
        // The scope guard unsets the variable even when a check fails, so no later case runs under
        // it.
        auto restore = qScopeGuard([&] { qunsetenv(variable.constData()); });
        writeProxyKey({{"HOST", "127.0.0.1"}, {"PORT", int(squid.openPort())}});
        server->reply("/excel/DUA/pegarAuto.xlsx", Response::text(200, "por el proxy"));
        QTemporaryDir dir;
        const QString target = dir.filePath("pegarAuto.xlsx");
        // actualizar_archivo downloads the URL into the target file. The Via header at the server
        // shows that the request passed through squid.
        Funciones::actualizar_archivo(server->url("/excel/DUA/pegarAuto.xlsx"), target);
        QCOMPARE(testenv::readFile(target), QByteArray("por el proxy"));
        QVERIFY2(server->lastRequest().header("Via").contains("squid"), "the request went straight to the server");
    }

    void actualizar_archivo_writesBodyExactly_data()
    {
        QTest::addColumn<QByteArray>("payload");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<bool>("viaProxy");
        QTest::newRow("every byte value") << httptest::allBytes() << false << false;
        QTest::newRow("replaces an existing file") << httptest::allBytes() << true << false;
        QTest::newRow("empty body") << QByteArray() << false << false;
        QTest::newRow("through the proxy") << httptest::allBytes() << false << true;
    }
    // The file must hold exactly the body, for every byte value and for an empty body, with no
    // other file left in the folder.
    void actualizar_archivo_writesBodyExactly()
    {
        QFETCH(QByteArray, payload);
        QFETCH(bool, existing);
        QFETCH(bool, viaProxy);
        server->reply("/excel/DUA/plantillaAutomotriz.xls", Response::text(200, payload));
        if (viaProxy) writeProxyKey({{"HOST", "127.0.0.1"}, {"PORT", int(squid.openPort())}});
        QTemporaryDir dir;
        const QString target = dir.filePath("plantillaAutomotriz.xls");
        // The old file is 1000 bytes long. The comparison fails if any of it is left past the new
        // body.
        if (existing) testenv::writeFile(target, QByteArray(1000, 'v'));
        Funciones::actualizar_archivo(server->url("/excel/DUA/plantillaAutomotriz.xls"), target);
        QCOMPARE(testenv::readFile(target), payload);
        QVERIFY(QFileInfo::exists(target));
        // Hidden files are listed too, so a temporary file left beside the target would fail this
        // check.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"plantillaAutomotriz.xls"});
        if (viaProxy) QVERIFY(server->lastRequest().header("Via").contains("squid"));
    }

    void actualizar_archivo_refusesIncompleteOrErrorResponse_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("detail");
        // Each failure is run once without a file and once over an existing one, with the row name
        // saying which.
        for (bool existing : {false, true}) {
            const char* suffix = existing ? ", existing file untouched" : ", no file left";
            // An error page gives a message that ends with the status.
            QTest::addRow("404 page%s", suffix) << "/falta" << existing << "el servidor respondio 404";
            QTest::addRow("500 page%s", suffix) << "/error" << existing << "el servidor respondio 500";
            QTest::addRow("server unreachable%s", suffix) << "unreachable" << existing << "";
            QTest::addRow("connection dropped mid-body%s", suffix) << "/cortado" << existing << "";
        }
    }
    void actualizar_archivo_refusesIncompleteOrErrorResponse()
    {
        QFETCH(QString, kind);
        QFETCH(bool, existing);
        QFETCH(QString, detail);
        server->reply("/falta", Response::text(404, "<html>no existe</html>"));
        server->reply("/error", Response::text(500, "<html>fallo</html>"));
        // The status is 200, but the server sends only 2000 of the 5000 announced bytes, so the
        // body is incomplete.
        Response cut = Response::text(200, QByteArray(5000, 'x'));
        cut.dropAfter = 2000;
        server->reply("/cortado", cut);
        QTemporaryDir dir;
        const QString target = dir.filePath("pegarAuto.xlsx");
        if (existing) testenv::writeFile(target, "plantilla anterior");
        const QString url = kind == "unreachable" ? unreachable("/pegarAuto.xlsx") : server->url(kind);

        QString message;
        // If actualizar_archivo throws nothing, message stays empty and the startsWith check below
        // fails.
        try {
            Funciones::actualizar_archivo(url, target);
        } catch (const rtl::EHttpError& e) {
            message = e.Message();
        }
        QVERIFY2(message.startsWith(QStringLiteral("No se pudo descargar \"%1\": ").arg(url)), qPrintable(message));
        // When no detail is given, the fallback branch only checks that some reason follows the
        // prefix.
        if (!detail.isEmpty()) QVERIFY2(message.endsWith(detail), qPrintable(message));
        else QVERIFY2(message.size() > url.size() + 30, qPrintable(message));  // names libcurl's reason
        // No partial file is left behind, and an existing file keeps its old content.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 existing ? QStringList{"pegarAuto.xlsx"} : QStringList());
        if (existing) QCOMPARE(testenv::readFile(target), QByteArray("plantilla anterior"));
    }

    void actualizar_archivo_timeLimits_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("existing");
        QTest::addColumn<QString>("reason");  // empty: the download completes
        QTest::addColumn<int>("minMs");
        QTest::addColumn<int>("maxMs");
        // Limits of 1 s to connect and 2 s below a byte a second; libcurl looks about once a
        // second and measures the rate over its last five seconds.
        const QString slow = QStringLiteral("se transfirió menos de 1 byte por segundo durante 2 segundos");
        // The URL points at FullListener's port, where the connect does not complete within the 1
        // s limit.
        QTest::newRow("connection never made") << "full" << false << "no se pudo conectar en 1 segundo" << 1000 << 3000;
        // The server never answers, so no byte arrives and the stall limit fires after about 2 s.
        QTest::newRow("server never answers") << "/mudo" << false << slow << 2000 << 4500;
        // A byte every 1.5 s: never 2 s without one, still a stall.
        QTest::newRow("trickle, no file left") << "/goteo" << false << slow << 2000 << 5000;
        QTest::newRow("trickle, existing file untouched") << "/goteo" << true << slow << 2000 << 5000;
        // Two bytes a second for 8 s, four times the limit.
        QTest::newRow("slow but steady completes") << "/lento" << false << "" << 7500 << 20000;
    }
    void actualizar_archivo_timeLimits()
    {
        QFETCH(QString, kind);
        QFETCH(bool, existing);
        QFETCH(QString, reason);
        QFETCH(int, minMs);
        QFETCH(int, maxMs);
        // LimitesDescarga is global. The guard puts back the saved value after every row, even
        // when a check fails.
        const Funciones::TLimitesDescarga tool = Funciones::LimitesDescarga;
        // The limits are given in milliseconds, connect first, matching the 1 s and 2 s named
        // above.
        Funciones::LimitesDescarga = {1000, 2000};
        auto restore = qScopeGuard([&] { Funciones::LimitesDescarga = tool; });

        QByteArray payload;
        // The payload is the 16 bytes 'a' through 'p'. At 500 ms a piece, "/lento" takes about 8
        // s, inside the 7.5 to 20 s window.
        for (int i = 0; i < 16; ++i) payload += char('a' + i);
        Response silent;
        silent.neverAnswer = true;
        server->reply("/mudo", silent);
        Response trickle = Response::text(200, payload);
        // At 1500 ms a byte, "/goteo" would need about 24 s in all, so it must fail on the rate
        // limit first.
        trickle.pieceMs = 1500;
        server->reply("/goteo", trickle);
        Response steady = Response::text(200, payload);
        steady.pieceMs = 500;
        server->reply("/lento", steady);
        // The FullListener lives until the end of the row, so its port stays open for the "full"
        // row.
        httptest::FullListener full;

        QTemporaryDir dir;
        const QString target = dir.filePath("pegarAuto.xlsx");
        if (existing) testenv::writeFile(target, "plantilla anterior");
        const QString url = kind == "full" ? QStringLiteral("http://127.0.0.1:%1/pegarAuto.xlsx").arg(full.port())
                                           : server->url(kind);
        QElapsedTimer clock;
        clock.start();
        // errorOf returns the thrown message, or "<no error>" when the call completes.
        const QString message =
            testenv::errorOf<rtl::EHttpError>([&] { Funciones::actualizar_archivo(url, target); });
        const qint64 elapsed = clock.elapsed();
        // The elapsed time covers the whole call and must fall within the row's window.
        QVERIFY2(elapsed >= minMs && elapsed <= maxMs, qPrintable(QStringLiteral("%1 ms").arg(elapsed)));
        if (reason.isEmpty()) {
            QCOMPARE(message, QStringLiteral("<no error>"));
            QCOMPARE(testenv::readFile(target), payload);
            return;
        }
        // The message is the prefix with the URL, followed by the row's reason.
        QCOMPARE(message, QStringLiteral("No se pudo descargar \"%1\": %2").arg(url, reason));
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files | QDir::Hidden),
                 existing ? QStringList{"pegarAuto.xlsx"} : QStringList());
        if (existing) QCOMPARE(testenv::readFile(target), QByteArray("plantilla anterior"));
    }

    void actualizar_archivo_cannotWrite_data()
    {
        QTest::addColumn<QString>("name");  // below a fresh folder
        QTest::addColumn<bool>("folderThere");
        QTest::addColumn<QString>("cause");
        // These three rows give a missing parent folder, a folder standing at the target, and a
        // 256-character file name, one past 255.
        QTest::newRow("folder missing") << "no/existe/t.xls" << false << "la carpeta no existe";
        QTest::newRow("a folder stands at the target") << "t.xls" << true << "es una carpeta";
        QTest::newRow("name too long") << QString(252, QLatin1Char('n')) + ".xls" << false << "el nombre es demasiado largo";
    }
    // The cause of the system call that failed, and nothing left beside the target.
    void actualizar_archivo_cannotWrite()
    {
        QFETCH(QString, name);
        QFETCH(bool, folderThere);
        QFETCH(QString, cause);
        server->reply("/t.xls", Response::text(200, "datos"));
        QTemporaryDir dir;
        const QString target = dir.filePath(name);
        // The folder takes the exact name the download targets.
        if (folderThere) QVERIFY(QDir(dir.path()).mkdir(name));
        const QString message =
            testenv::errorOf<rtl::EInOutError>([&] { Funciones::actualizar_archivo(server->url("/t.xls"), target); });
        // The failure is an EInOutError, not an EHttpError, and its message ends with the row's
        // cause.
        QCOMPARE(message, QStringLiteral("No se pudo escribir el archivo \"%1\": %2").arg(target, cause));
        // Nothing but the folder in the second row is left in the directory, not even a hidden
        // temporary file.
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 folderThere ? QStringList{name} : QStringList());
        // The download writes nothing inside the folder that stands at the target.
        if (folderThere) QVERIFY(QDir(target).isEmpty());
    }

private:
    // Started in initTestCase and stopped in cleanupTestCase, so it is shared by all cases.
    httptest::SquidProxy squid;
    // These are replaced in init and dropped in cleanup.
    std::unique_ptr<testenv::FreshRegistry> reg;
    std::unique_ptr<Server> server;
};

// Runs the cases with a QCoreApplication and no GUI.
QTEST_GUILESS_MAIN(TestHttpsClient)
#include "test_httpsclient.moc"
