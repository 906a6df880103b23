/*
 * Serves HTTP/1.1 on loopback from a background thread for the client tests. A Listener accepts
 * plain or TLS connections; each connection parses requests out of its buffered bytes, logs them
 * under a mutex, picks a handler by path and writes the response, with options to send slowly,
 * stall, cut the body or never answer. Handlers and the request log are shared between the test
 * thread and the server thread through mutex_. Helpers also supply a free port with no listener, a
 * listener with a full accept queue, all 256 byte values and the server certificate in DER form.
 */
#include "testserver.h"

#include <QFile>
#include <QMetaObject>
#include <QMutexLocker>
#include <QSslCertificate>
#include <QSslKey>
#include <QSslSocket>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QTimer>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>

namespace httptest {

namespace {

// HTTPTEST_DATA_DIR is a string literal joined at compile time; a missing file aborts the whole
// run through qFatal instead of giving an empty certificate.
QByteArray readData(const char* name)
{
    QFile f(QStringLiteral(HTTPTEST_DATA_DIR "/") + QLatin1String(name));
    if (!f.open(QIODevice::ReadOnly)) qFatal("test data missing: %s", name);
    return f.readAll();
}

// Only the statuses the tests use get their own phrase; every other code gets a generic one.
QByteArray reason(int status)
{
    switch (status) {
    case 200: return "OK";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "Status";
    }
}

class Listener : public QTcpServer {
public:
    explicit Listener(bool tls) : tls_(tls)
    {
        if (tls_) {
            cert_ = QSslCertificate(readData("server-cert.pem"), QSsl::Pem);
            key_ = QSslKey(readData("server-key.pem"), QSsl::Rsa, QSsl::Pem);
        }
    }

protected:
    // For TLS the socket is queued before its handshake starts, so nextPendingConnection hands it
    // out at once; VerifyNone means no client certificate is requested.
    void incomingConnection(qintptr descriptor) override
    {
        if (!tls_) {
            auto* socket = new QTcpSocket(this);
            socket->setSocketDescriptor(descriptor);
            addPendingConnection(socket);
            return;
        }
        auto* socket = new QSslSocket(this);
        socket->setSocketDescriptor(descriptor);
        socket->setLocalCertificate(cert_);
        socket->setPrivateKey(key_);
        socket->setPeerVerifyMode(QSslSocket::VerifyNone);
        addPendingConnection(socket);
        socket->startServerEncryption();
    }

private:
    bool tls_;
    QSslCertificate cert_;
    QSslKey key_;
};

// Takes one whole request off the front of buf; false while it is incomplete.
bool parseRequest(QByteArray& buf, Request& out)
{
    // Without the blank line the header is incomplete and nothing is consumed; the bytes stay in
    // buf for the next readyRead.
    const qsizetype headEnd = buf.indexOf("\r\n\r\n");
    if (headEnd < 0) return false;
    // Splitting on '\n' leaves a '\r' on each line, which trimmed() removes; missing parts of the
    // request line become empty arrays.
    const QList<QByteArray> lines = buf.left(headEnd).split('\n');
    Request r;
    const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
    r.method = first.value(0);
    r.target = first.value(1);
    r.version = first.value(2);
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        // Lines with no colon, or starting with one, are skipped; repeated headers are all kept in
        // order.
        if (colon > 0) r.headers.append({line.left(colon).trimmed(), line.mid(colon + 1).trimmed()});
    }
    qsizetype pos = headEnd + 4;
    if (r.header("Transfer-Encoding").toLower() == "chunked") {
        QByteArray body;
        for (;;) {
            const qsizetype lineEnd = buf.indexOf("\r\n", pos);
            if (lineEnd < 0) return false;
            bool ok = false;
            // The chunk size is hex with any ";extension" dropped; a size that fails to parse is
            // treated like an incomplete request.
            const qsizetype size = buf.mid(pos, lineEnd - pos).split(';').value(0).trimmed().toLongLong(&ok, 16);
            if (!ok) return false;
            pos = lineEnd + 2;
            // The zero-size chunk ends the body, and the next CRLF ends the message.
            if (size == 0) {
                const qsizetype trailerEnd = buf.indexOf("\r\n", pos);
                if (trailerEnd < 0) return false;
                pos = trailerEnd + 2;
                break;
            }
            // Waits until the chunk and its CRLF have fully arrived, e.g. size 0x1a at pos 50
            // needs buf.size() of at least 78.
            if (buf.size() < pos + size + 2) return false;
            body += buf.mid(pos, size);
            pos += size + 2;
        }
        r.body = body;
    } else {
        // Without chunking the length comes from Content-Length, which gives 0 when the header is
        // absent or invalid.
        const qsizetype length = r.header("Content-Length").toLongLong();
        if (buf.size() < pos + length) return false;
        r.body = buf.mid(pos, length);
        pos += length;
    }
    // Only the complete request is removed, so pipelined requests stay in buf for the caller's
    // next turn.
    buf.remove(0, pos);
    out = r;
    return true;
}

} // namespace

QByteArray Request::path() const
{
    QByteArray p = target;
    const qsizetype scheme = p.indexOf("://");
    if (scheme >= 0) {
        const qsizetype slash = p.indexOf('/', scheme + 3);
        p = slash < 0 ? QByteArray("/") : p.mid(slash);
    }
    const qsizetype query = p.indexOf('?');
    return query < 0 ? p : p.left(query);
}

// Names match regardless of case; the first of repeated headers wins, and a missing one gives an
// empty array.
QByteArray Request::header(const QByteArray& name) const
{
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) return h.second;
    return {};
}

int Request::headerCount(const QByteArray& name) const
{
    int n = 0;
    for (const auto& h : headers)
        if (h.first.compare(name, Qt::CaseInsensitive) == 0) ++n;
    return n;
}

// Sets only Content-Type; Content-Length is added when the reply is written.
Response Response::text(int status, const QByteArray& body)
{
    Response r;
    r.status = status;
    r.body = body;
    r.addHeader("Content-Type", "text/plain");
    return r;
}

struct ServerConnection {
    // Sends the body, cut at stallAfter when that is set, either at once or in pieceSize pieces
    // every pieceMs; the shared pointer keeps the remaining bytes alive across timer calls. On the
    // timed path the connection is closed after the last piece unless stalling, in which case it
    // stays open with nothing more sent.
    static void sendSlowly(QTcpSocket* socket, const Response& response)
    {
        auto rest = std::make_shared<QByteArray>(
            response.stallAfter >= 0 ? response.body.left(response.stallAfter) : response.body);
        const bool stall = response.stallAfter >= 0;
        if (response.pieceMs <= 0) {
            socket->write(*rest);
            return;
        }
        auto* timer = new QTimer(socket);
        // A pieceSize below 1 becomes 1, so each tick makes progress.
        const int size = std::max(1, response.pieceSize);
        QObject::connect(timer, &QTimer::timeout, socket, [=] {
            socket->write(rest->left(size));
            rest->remove(0, size);
            if (!rest->isEmpty()) return;
            timer->stop();
            if (!stall) socket->disconnectFromHost();
        });
        timer->start(response.pieceMs);
    }

    // A connection's state lives in the shared captures of the lambda, which runs on the server
    // thread; the socket deletes itself on disconnect, and that removes the lambda with it.
    static void serve(Server* server, QTcpSocket* socket, int id)
    {
        auto buffer = std::make_shared<QByteArray>();
        auto silent = std::make_shared<bool>(false);
        QObject::connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [=] {
            buffer->append(socket->readAll());
            Request request;
            // Requests that arrived together are answered one by one in order; once silent is set,
            // later bytes are still buffered but never parsed.
            while (!*silent && parseRequest(*buffer, request)) {
                // Ids count connections from 1, which lets tests check whether two requests shared
                // a connection.
                request.connection = id;
                {
                    QMutexLocker lock(&server->mutex_);
                    server->requests_.append(request);
                }
                // answer() takes the mutex itself, so the handler runs without the lock held.
                const Response response = server->answer(request);
                if (response.neverAnswer) {
                    *silent = true;
                    return;
                }
                bool hasLength = false;
                for (const auto& h : response.headers)
                    if (h.first.compare("Content-Length", Qt::CaseInsensitive) == 0) hasLength = true;
                // Closing after a cut body leaves the client with fewer bytes than Content-Length
                // announced.
                const bool close = response.dropAfter >= 0
                    || request.header("Connection").compare("close", Qt::CaseInsensitive) == 0;
                QByteArray out = "HTTP/1.1 " + QByteArray::number(response.status) + ' ' + reason(response.status) + "\r\n";
                for (const auto& h : response.headers) out += h.first + ": " + h.second + "\r\n";
                // A Content-Length is added unless the handler set one, so keep-alive clients know
                // where each body ends.
                if (!hasLength) out += "Content-Length: " + QByteArray::number(response.body.size()) + "\r\n";
                if (close) out += "Connection: close\r\n";
                out += "\r\n";
                if (response.pieceMs > 0 || response.stallAfter >= 0) {
                    // The rest of this connection is this response, sent slowly or stalled.
                    *silent = true;
                    socket->write(out);
                    sendSlowly(socket, response);
                    return;
                }
                out += response.dropAfter >= 0 ? response.body.left(response.dropAfter) : response.body;
                socket->write(out);
                if (close) {
                    socket->disconnectFromHost();
                    return;
                }
            }
        });
    }
};

// The listener is created inside the thread through context_, so it and its sockets belong to that
// thread; the blocking call means port_ is set when the constructor returns.
Server::Server(Mode mode) : mode_(mode)
{
    thread_ = new QThread;
    context_ = new QObject;
    context_->moveToThread(thread_);
    thread_->start();
    QMetaObject::invokeMethod(
        context_,
        [this] {
            listener_ = new Listener(mode_ == Tls);
            if (!listener_->listen(QHostAddress::LocalHost, 0)) qFatal("test server cannot listen");
            port_ = listener_->serverPort();
            QObject::connect(listener_, &QTcpServer::newConnection, listener_, [this] {
                // Drains every queued connection, since one newConnection signal can stand for
                // several.
                while (QTcpSocket* socket = listener_->nextPendingConnection()) {
                    int id;
                    {
                        QMutexLocker lock(&mutex_);
                        id = ++connections_;
                    }
                    ServerConnection::serve(this, socket, id);
                }
            });
        },
        Qt::BlockingQueuedConnection);
}

Server::~Server()
{
    // The listener, with its child sockets, is deleted on its own thread before that thread is
    // stopped.
    QMetaObject::invokeMethod(context_, [this] { delete listener_; }, Qt::BlockingQueuedConnection);
    thread_->quit();
    thread_->wait();
    delete context_;
    delete thread_;
}

QString Server::url(const QString& path) const
{
    return QStringLiteral("%1://127.0.0.1:%2%3").arg(mode_ == Tls ? "https" : "http").arg(port_).arg(path);
}

void Server::on(const QByteArray& path, Handler handler)
{
    QMutexLocker lock(&mutex_);
    // A later call for the same path replaces the earlier handler.
    handlers_[path] = std::move(handler);
}

void Server::reply(const QByteArray& path, const Response& response)
{
    // The response is captured by value, so every request to this path gets the same reply.
    on(path, [response](const Request&) { return response; });
}

QList<Request> Server::requests() const
{
    QMutexLocker lock(&mutex_);
    return requests_;
}

Request Server::lastRequest() const
{
    QMutexLocker lock(&mutex_);
    // Returns a copy, or an empty Request when nothing has been logged.
    return requests_.isEmpty() ? Request() : requests_.last();
}

void Server::clearRequests()
{
    QMutexLocker lock(&mutex_);
    requests_.clear();
}

Response Server::answer(const Request& request)
{
    Handler handler;
    {
        QMutexLocker lock(&mutex_);
        auto it = handlers_.find(request.path());
        if (it != handlers_.end()) handler = it->second;
    }
    // Paths with no handler get a 404 "no handler" reply.
    return handler ? handler(request) : Response::text(404, "no handler");
}

QByteArray Server::certificateDer()
{
    return QSslCertificate(readData("server-cert.pem"), QSsl::Pem).toDer();
}

QByteArray allBytes()
{
    QByteArray b;
    for (int i = 0; i < 256; ++i) b.append(char(i));
    return b;
}

// The port is released before returning, so nothing listens on it unless something else takes it
// in the meantime.
quint16 closedPort()
{
    QTcpServer probe;
    if (!probe.listen(QHostAddress::LocalHost, 0)) qFatal("no free port");
    const quint16 port = probe.serverPort();
    probe.close();
    return port;
}

// Binding with port 0 lets the system pick the port, which getsockname then reads back.
FullListener::FullListener()
{
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0
        || ::listen(listener_, 0) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
        qFatal("full listener: cannot listen");
    port_ = ntohs(addr.sin_port);
    // A backlog of 0 holds one connection: this one fills it.
    filler_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (filler_ < 0 || ::connect(filler_, reinterpret_cast<sockaddr*>(&addr), len) != 0)
        qFatal("full listener: cannot fill the queue");
}

FullListener::~FullListener()
{
    ::close(filler_);
    ::close(listener_);
}

} // namespace httptest
