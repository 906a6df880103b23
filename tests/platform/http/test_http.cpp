// The HTTPS client base against a real server on loopback (plain and TLS).
#include "platform/http/client.h"
#include "platform/rtl/errors.h"
#include "testserver.h"

#include <QBuffer>
#include <QPointer>
#include <QtTest>

#include <memory>

using httptest::Response;
using httptest::Server;

namespace {

// Runs a request that must fail in transport; returns the error's message.
template <typename F>
QString transportError(F&& request)
{
    // A request that returns normally and an rtl::EHttpError with an empty message both give an
    // empty string, so callers test emptiness to learn whether the error was raised; other
    // exception types propagate.
    try {
        request();
    } catch (const rtl::EHttpError& e) {
        return e.Message();
    }
    return QString();
}

} // namespace

// Drives http::THTTPSClientBase against the in-process Server; init() gives each test and each
// data row a fresh server and an empty body buffer.
class TestHttp : public QObject {
    Q_OBJECT

private slots:
    // Runs before every test function and every data row, so no handlers or logged requests carry
    // over between rows; the buffer is closed before its data is replaced and then reopened.
    void init()
    {
        server.reset(new Server);
        body.close();
        body.setData(QByteArray());
        body.open(QIODevice::ReadWrite);
    }

    void get_returnsStatusAndBody_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("payload");
        QTest::newRow("ok") << 200 << QByteArray("hola");
        QTest::newRow("server error page") << 500 << QByteArray("<html>fallo interno</html>");
        QTest::newRow("not found page") << 404 << QByteArray("no existe");
        // allBytes() holds each value from 0 to 255 once, so any byte altered by a text conversion
        // shows up in the comparison.
        QTest::newRow("every byte value") << 200 << httptest::allBytes();
        // An empty body is sent with Content-Length 0 and must leave the output stream empty.
        QTest::newRow("empty") << 200 << QByteArray();
    }
    void get_returnsStatusAndBody()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, payload);
        server->reply("/x", Response::text(status, payload));
        http::THTTPSClientBase client;
        client.OutputStream = &body;
        // Get returns the status even for 404 and 500 pages, whose bodies are written to the
        // output stream like any other instead of raising.
        QCOMPARE(client.Get(server->url("/x")), status);
        QCOMPARE(body.data(), payload);
    }

    void get_requestShape()
    {
        server->reply("/x", Response::text(200, "a"));
        http::THTTPSClientBase client;
        client.OutputStream = &body;
        client.RequestParameters.Connection = "Keep-Alive";
        client.RequestParameters.ContentType = "text/xml;charset=ISO-8859-1";
        client.Get(server->url("/x"));
        // The second request is the one checked, so the assertions cover the headers sent on a
        // reused connection, not only those of the first.
        client.Get(server->url("/x"));
        const auto requests = server->requests();
        QCOMPARE(requests.size(), 2);
        const httptest::Request& r = requests.at(1);
        QCOMPARE(r.method, QByteArray("GET"));
        QCOMPARE(r.version, QByteArray("HTTP/1.1"));
        QCOMPARE(r.header("Connection"), QByteArray("Keep-Alive"));
        QCOMPARE(r.headerCount("Content-Type"), 0);  // only a POST of a stream carries one
        QCOMPARE(r.headerCount("User-Agent"), 0);
        QCOMPARE(r.headerCount("Cookie"), 0);
        // The connection was kept for the second request.
        QCOMPARE(r.connection, requests.at(0).connection);
    }

    void get_transportFailureRaises_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("connection refused") << "refused";
        QTest::newRow("connection dropped mid-body") << "dropped";
        QTest::newRow("server silent past the socket timeout") << "silent";
        QTest::newRow("output stream not writable") << "readonly";
        QTest::newRow("unknown scheme") << "scheme";
    }
    void get_transportFailureRaises()
    {
        QFETCH(QString, kind);
        // The server announces 4000 bytes in Content-Length, sends only 1000 of them and closes,
        // so the client gets a short body.
        Response dropped = Response::text(200, QByteArray(4000, 'z'));
        dropped.dropAfter = 1000;
        server->reply("/dropped", dropped);
        Response silent;
        silent.neverAnswer = true;
        server->reply("/silent", silent);
        server->reply("/readonly", Response::text(200, "cuerpo"));

        http::THTTPSClientBase client;
        client.OutputStream = &body;
        QString url = server->url("/" + kind);
        // closedPort() gives a port that was free a moment ago and has nothing listening, so the
        // connection is refused.
        if (kind == "refused") url = QStringLiteral("http://127.0.0.1:%1/").arg(httptest::closedPort());
        // The silent handler never answers; with a one-second socket limit the request ends in an
        // error instead of hanging.
        if (kind == "silent") client.SocketTimeout = 1000;
        QBuffer readOnly;
        if (kind == "readonly") {
            // A buffer opened read-only makes the client's writes fail, which must surface as a
            // transport error carrying the save-failure message.
            readOnly.open(QIODevice::ReadOnly);
            client.OutputStream = &readOnly;
        }
        if (kind == "scheme") url = "ftp://127.0.0.1/x";

        const QString message = transportError([&] { client.Get(url); });
        QVERIFY2(!message.isEmpty(), "no rtl::EHttpError raised");
        if (kind == "dropped") {
            // What arrived before the cut stays in the output stream.
            QCOMPARE(body.data(), QByteArray(1000, 'z'));
        }
        if (kind == "readonly") QVERIFY2(message.contains("No se pudo guardar la respuesta"), qPrintable(message));
    }

    // Which limit ran out is told apart: the connection (with its TLS handshake) not made, or
    // a transfer below a byte a second once connected.
    void timeLimits_connectToldFromStall_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("connectMs");
        QTest::addColumn<QString>("reason");
        const QString slow = QStringLiteral("se transfirió menos de 1 byte por segundo durante 2 segundos");
        // "full" points at a FullListener whose accept queue is already taken, so the connect
        // never completes and the connect limit decides. With connectMs 0 the connect limit falls
        // back to SocketTimeout, 2000 ms, hence "2 segundos".
        QTest::newRow("connection never made") << "full" << 1000 << "no se pudo conectar en 1 segundo";
        QTest::newRow("connect limit taken from the socket limit") << "full" << 0 << "no se pudo conectar en 2 segundos";
        // An https URL aimed at the plain server: TCP connects, but the server never answers the
        // TLS handshake, and this still counts against the connect limit.
        QTest::newRow("TLS handshake never answered") << "handshake" << 1000 << "no se pudo conectar en 1 segundo";
        // /parado sends the headers and 40 of 100 body bytes, then keeps the connection open
        // without sending more, so the 2 s transfer limit fires.
        QTest::newRow("body stops halfway") << "/parado" << 1000 << slow;
        QTest::newRow("kept connection goes silent") << "/mudo" << 1000 << slow;
    }
    void timeLimits_connectToldFromStall()
    {
        QFETCH(QString, kind);
        QFETCH(int, connectMs);
        QFETCH(QString, reason);
        Response stops = Response::text(200, QByteArray(100, 's'));
        stops.stallAfter = 40;
        server->reply("/parado", stops);
        Response silent;
        silent.neverAnswer = true;
        server->reply("/mudo", silent);
        server->reply("/x", Response::text(200, "primero"));
        httptest::FullListener full;

        http::THTTPSClientBase client;
        client.OutputStream = &body;
        client.SSLEnabled = true;
        client.ConnectTimeout = connectMs;
        client.SocketTimeout = 2000;
        QString url = server->url(kind);
        if (kind == "full") url = QStringLiteral("http://127.0.0.1:%1/").arg(full.port());
        if (kind == "handshake") url = QStringLiteral("https://127.0.0.1:%1/x").arg(server->port());
        // For /mudo a first request leaves a kept connection, and the buffer is reset afterwards;
        // the second request then goes unanswered on that same connection, as checked below.
        if (kind == "/mudo") {
            QCOMPARE(client.Get(server->url("/x")), 200);
            body.buffer().clear();
            body.seek(0);
        }

        // The exact message tells which limit fired; for /parado the 40 bytes received before the
        // stall remain in the body.
        QCOMPARE(transportError([&] { client.Get(url); }), reason);
        if (kind == "/parado") QCOMPARE(body.data(), QByteArray(40, 's'));
        if (kind == "/mudo") QCOMPARE(server->requests().size(), 2);
        if (kind == "/mudo") QCOMPARE(server->requests().at(1).connection, server->requests().at(0).connection);
    }

    void post_sendsStreamFromItsPosition_data()
    {
        QTest::addColumn<QString>("contentType");
        QTest::addColumn<bool>("closeStream");
        QTest::newRow("xml, caller keeps the stream") << "text/xml;charset=ISO-8859-1" << false;
        QTest::newRow("xml, stream handed over") << "text/xml;charset=ISO-8859-1" << true;
        QTest::newRow("no content type") << "" << false;
    }
    void post_sendsStreamFromItsPosition()
    {
        QFETCH(QString, contentType);
        QFETCH(bool, closeStream);
        server->reply("/p", Response::text(201, "recibido"));
        http::THTTPSClientBase client;
        client.OutputStream = &body;
        client.RequestParameters.ContentType = contentType;
        auto* source = new QBuffer;
        // Seeking to 8 skips the "IGNORADO" prefix, since Post must send from the stream's current
        // position; the 0x01 and 0xff bytes check that the payload passes unaltered.
        source->setData("IGNORADO<dato>\x01\xff</dato>");
        source->open(QIODevice::ReadOnly);
        source->seek(8);
        QPointer<QBuffer> watch(source);

        // With closeStream true the client takes ownership and frees the stream. With false the
        // caller still owns it, hence the delete at the end, which does nothing on a null pointer
        // once the client has freed it.
        QCOMPARE(client.Post(server->url("/p"), source, closeStream), 201);
        QCOMPARE(body.data(), QByteArray("recibido"));
        const httptest::Request r = server->lastRequest();
        QCOMPARE(r.method, QByteArray("POST"));
        QCOMPARE(r.body, QByteArray("<dato>\x01\xff</dato>"));
        // Content-Type is sent only when RequestParameters.ContentType is non-empty, and then
        // exactly once.
        QCOMPARE(r.headerCount("Content-Type"), contentType.isEmpty() ? 0 : 1);
        if (!contentType.isEmpty()) QCOMPARE(r.header("Content-Type"), contentType.toUtf8());
        QCOMPARE(watch.isNull(), closeStream);
        delete watch.data();
    }

    // A handed-over stream must be freed even when the connection is refused; the QPointer turning
    // null shows that it was.
    void post_handedOverStreamReleasedOnFailure()
    {
        http::THTTPSClientBase client;
        auto* source = new QBuffer;
        source->open(QIODevice::ReadOnly);
        QPointer<QBuffer> watch(source);
        const QString url = QStringLiteral("http://127.0.0.1:%1/").arg(httptest::closedPort());
        QVERIFY(!transportError([&] { client.Post(url, source, true); }).isEmpty());
        QVERIFY(watch.isNull());
    }

    void postWebForm_sendsFieldsAndFile_data()
    {
        QTest::addColumn<QString>("partType");
        QTest::addColumn<QByteArray>("typeLine");
        // libcurl's default: a type guessed from a known extension, none for ".bin".
        QTest::newRow("default part type") << "" << QByteArray();
        QTest::newRow("given part type") << "text/plain" << QByteArray("Content-Type: text/plain\r\n");
    }
    void postWebForm_sendsFieldsAndFile()
    {
        QFETCH(QString, partType);
        QFETCH(QByteArray, typeLine);
        server->reply("/subir", Response::text(200, "ok"));
        http::THTTPSClientBase client;
        client.OutputStream = &body;
        client.RequestParameters.ContentType = "text/xml;charset=ISO-8859-1";
        auto* file = new QBuffer;
        file->setData(QByteArray("contenido\0binario", 17));
        file->open(QIODevice::ReadOnly);
        QPointer<QBuffer> watch(file);

        // Fields are "name=value" strings split at the first '=', so "modo=a=b" gives field modo
        // with value a=b. The file part comes last, and its stream is handed over.
        QCOMPARE(client.PostWebForm(server->url("/subir"), {"upload=Upload", "modo=a=b"}, "userfile", "datos.bin",
                                    file, partType, true),
                 200);
        QVERIFY(watch.isNull());
        const httptest::Request r = server->lastRequest();
        QVERIFY2(r.header("Content-Type").startsWith("multipart/form-data; boundary="), r.header("Content-Type"));
        // The boundary is the header text after its first '=', prefixed with "--" as it appears in
        // the body.
        const QByteArray boundary = "--" + r.header("Content-Type").mid(r.header("Content-Type").indexOf('=') + 1);
        QList<QByteArray> parts;
        // Each part lies between two boundary occurrences: +2 skips the CRLF after the opening
        // boundary and -4 also drops the CRLF before the next one, e.g. boundary size 10 at 0 and
        // next at 60 give 46 bytes from 12. The closing boundary has no successor, which ends the
        // loop.
        for (qsizetype at = r.body.indexOf(boundary); at >= 0;) {
            const qsizetype next = r.body.indexOf(boundary, at + boundary.size());
            if (next < 0) break;
            parts.append(r.body.mid(at + boundary.size() + 2, next - at - boundary.size() - 4));
            at = next;
        }
        QCOMPARE(parts.size(), 3);
        QCOMPARE(parts.at(0), QByteArray("Content-Disposition: form-data; name=\"upload\"\r\n\r\nUpload"));
        QCOMPARE(parts.at(1), QByteArray("Content-Disposition: form-data; name=\"modo\"\r\n\r\na=b"));
        QCOMPARE(parts.at(2),
                 "Content-Disposition: form-data; name=\"userfile\"; filename=\"datos.bin\"\r\n" + typeLine + "\r\n"
                     + QByteArray("contenido\0binario", 17));
    }

    void tls_certificateDecision_data()
    {
        QTest::addColumn<QString>("hook");
        QTest::addColumn<QString>("path");
        QTest::addColumn<bool>("succeeds");
        QTest::newRow("no hook: self-signed certificate refused") << "none" << "https" << false;
        QTest::newRow("hook accepts") << "accept" << "https" << true;
        QTest::newRow("hook refuses") << "refuse" << "https" << false;
        QTest::newRow("URL without a scheme is https") << "accept" << "bare" << true;
        QTest::newRow("https with TLS switched off") << "accept" << "tls-off" << false;
        QTest::newRow("only SSL versions allowed") << "accept" << "ssl-only" << false;
    }
    void tls_certificateDecision()
    {
        QFETCH(QString, hook);
        QFETCH(QString, path);
        QFETCH(bool, succeeds);
        Server tlsServer(Server::Tls);
        tlsServer.reply("/seguro", Response::text(200, "cifrado"));
        http::THTTPSClientBase client;
        client.OutputStream = &body;
        // "tls-off" keeps the https URL but switches TLS off, and the request must then fail.
        client.SSLEnabled = path != "tls-off";
        // Allowing only SSL2 and SSL3 must make the request fail even though the hook accepts.
        if (path == "ssl-only") client.Versions = http::sbSSL2 | http::sbSSL3;
        QList<QByteArray> seen;
        QList<bool> proposed;
        http::THTTPSClientBase* asker = nullptr;
        if (hook != "none") {
            // Records the asking client, the certificate bytes and the verdict the usual checks
            // propose, then overrides that verdict; the [&] captures stay valid because the client
            // lives in this scope.
            client.OnCertificateValidate = [&](http::THTTPSClientBase* sender, const QByteArray& cert, bool& validate) {
                asker = sender;
                seen.append(cert);
                proposed.append(validate);
                validate = hook == "accept";
            };
        }
        QString url = tlsServer.url("/seguro");
        // A URL without a scheme must be taken as https so that it reaches the TLS server.
        if (path == "bare") url = QStringLiteral("127.0.0.1:%1/seguro").arg(tlsServer.port());

        int status = 0;
        const QString message = transportError([&] { status = client.Get(url); });
        if (succeeds) {
            QVERIFY2(message.isEmpty(), qPrintable(message));
            QCOMPARE(status, 200);
            QCOMPARE(body.data(), QByteArray("cifrado"));
        } else {
            QVERIFY(!message.isEmpty());
            QVERIFY(body.data().isEmpty());
        }
        if (hook != "none" && path == "https") {
            // Asked once, with the server's certificate, proposing the usual checks' refusal.
            QCOMPARE(seen.size(), 1);
            QCOMPARE(asker, &client);
            // certificateDer() converts the same PEM file the TLS listener serves into DER, so the
            // bytes must equal what the hook received.
            QCOMPARE(seen.at(0), Server::certificateDer());
            QCOMPARE(proposed.at(0), false);
        }
    }

    void cookies_keptByTheStore_data()
    {
        QTest::addColumn<QString>("store");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("own store") << "own" << QByteArray("sesion=abc123");
        QTest::newRow("store shared with another client") << "shared" << QByteArray("sesion=abc123");
        QTest::newRow("no store") << "none" << QByteArray();
    }
    void cookies_keptByTheStore()
    {
        QFETCH(QString, store);
        QFETCH(QByteArray, expected);
        Response login = Response::text(200, "uno");
        login.addHeader("Set-Cookie", "sesion=abc123; Path=/");
        server->reply("/entrar", login);
        server->reply("/datos", Response::text(200, "dos"));

        http::TCookieManager cookies;
        http::THTTPSClientBase first, second;
        // "own" sends both requests from the first client and its store; "shared" sends the second
        // from another client pointing at the same store; "none" leaves the first client without a
        // store, so no Cookie header is sent back.
        first.CookieManager = store == "none" ? nullptr : &cookies;
        second.CookieManager = store == "shared" ? &cookies : first.CookieManager;
        first.Get(server->url("/entrar"));
        http::THTTPSClientBase& next = store == "shared" ? second : first;
        QCOMPARE(next.Get(server->url("/datos")), 200);
        // header() returns an empty array for a missing header, which is what the "none" row
        // expects.
        QCOMPARE(server->lastRequest().header("Cookie"), expected);
    }

    void serverCredentials()
    {
        // Replies 401 with a Basic challenge unless the Authorization header carries exactly the
        // expected credentials.
        server->on("/privado", [](const httptest::Request& r) {
            if (r.header("Authorization") == "Basic " + QByteArray("ana:clave").toBase64())
                return Response::text(200, "adentro");
            Response deny = Response::text(401, "sin permiso");
            deny.addHeader("WWW-Authenticate", "Basic realm=\"privado\"");
            return deny;
        });
        http::THTTPSClientBase client;
        client.OutputStream = &body;
        // Without credentials the 401 comes back as a status, with its page in the output stream.
        QCOMPARE(client.Get(server->url("/privado")), 401);
        QCOMPARE(body.data(), QByteArray("sin permiso"));
        body.buffer().clear();
        body.seek(0);
        client.RequestParameters.Username = "ana";
        client.RequestParameters.Password = "clave";
        // Once credentials are set the client answers the challenge; the buffer was reset, so only
        // the final page may appear.
        QCOMPARE(client.Get(server->url("/privado")), 200);
        QCOMPARE(body.data(), QByteArray("adentro"));  // the challenge's page is not mixed in
    }

    void proxyPort_keepsValueOutsideRange_data()
    {
        QTest::addColumn<int>("port");
        QTest::addColumn<int>("expected");
        QTest::newRow("in range") << 8080 << 8080;
        QTest::newRow("lowest") << 1 << 1;
        QTest::newRow("highest") << 65535 << 65535;
        // Values outside 1..65535 are ignored, so the port keeps the default of 3128 that is
        // asserted first.
        QTest::newRow("zero") << 0 << 3128;
        QTest::newRow("negative") << -1 << 3128;
        QTest::newRow("past the highest") << 65536 << 3128;
    }
    void proxyPort_keepsValueOutsideRange()
    {
        QFETCH(int, port);
        QFETCH(int, expected);
        http::THTTPSClientBase client;
        QCOMPARE(client.HTTPProxyPort(), 3128);
        QCOMPARE(client.UseHTTPProxy, false);
        QCOMPARE(client.HTTPProxyAuthentication, http::wtaNoAuthentication);
        client.SetHTTPProxyPort(port);
        QCOMPARE(client.HTTPProxyPort(), expected);
    }

    void environmentProxyIgnored()
    {
        // Without UseHTTPProxy the request goes straight to the server, whatever the
        // environment names as proxy.
        server->reply("/x", Response::text(200, "directo"));
        // The proxy variables point at a refused port, so a client that used them would fail; they
        // are removed before the checks so that a failing assertion, which returns early, does not
        // leave them set for later tests.
        const QByteArray dead = QStringLiteral("http://127.0.0.1:%1").arg(httptest::closedPort()).toUtf8();
        qputenv("http_proxy", dead);
        qputenv("HTTP_PROXY", dead);
        http::THTTPSClientBase client;
        client.OutputStream = &body;
        const QString message = transportError([&] { client.Get(server->url("/x")); });
        qunsetenv("http_proxy");
        qunsetenv("HTTP_PROXY");
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QCOMPARE(body.data(), QByteArray("directo"));
    }

private:
    // Recreated by init() for every row, so each test starts with no handlers and no logged
    // requests.
    std::unique_ptr<Server> server;
    // Output stream given to the clients; init() clears and reopens it.
    QBuffer body;
};

// Builds a main with a QCoreApplication, which is enough for the sockets and the server thread
// without a GUI.
QTEST_GUILESS_MAIN(TestHttp)
#include "test_http.moc"
