#pragma once
// A small HTTP/1.1 server for the tests, on 127.0.0.1 and a free port, running in a thread of
// its own (the client under test blocks the test's thread). Plain or TLS with the test
// certificate in data/. Answers per path with chosen responses and records every request.
#include <QByteArray>
#include <QList>
#include <QMutex>
#include <QPair>
#include <QString>

#include <functional>
#include <map>

class QThread;
class QObject;
class QTcpServer;

namespace httptest {

using HeaderList = QList<QPair<QByteArray, QByteArray>>;

struct Request {
    QByteArray method;
    QByteArray target;  // as sent: the path with its query, or the whole URL through a proxy
    QByteArray version;
    HeaderList headers;  // in the order received
    QByteArray body;     // chunked bodies decoded
    int connection = 0;  // which accepted connection carried it, from 1

    QByteArray path() const;  // the target's path without query (also for an absolute target)
    QByteArray header(const QByteArray& name) const;      // first value, name case-insensitive
    int headerCount(const QByteArray& name) const;
};

struct Response {
    int status = 200;
    HeaderList headers;
    QByteArray body;
    // Closes the connection after this many bytes of the body, the whole length announced.
    int dropAfter = -1;
    bool neverAnswer = false;  // keeps the connection open without answering
    // Sends the body in pieces of pieceSize bytes, one every pieceMs milliseconds.
    int pieceMs = 0;
    int pieceSize = 1;
    // Stops after this many bytes of the body, the whole length announced, and keeps the
    // connection open without sending more.
    int stallAfter = -1;

    static Response text(int status, const QByteArray& body);
    void addHeader(const QByteArray& name, const QByteArray& value) { headers.append({name, value}); }
};

using Handler = std::function<Response(const Request&)>;

class Server {
public:
    enum Mode { Plain, Tls };
    explicit Server(Mode mode = Plain);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    quint16 port() const { return port_; }
    // "http://127.0.0.1:<port><path>" (https for a TLS server).
    QString url(const QString& path) const;

    // Handlers by path; a path without one gets 404 "no handler".
    void on(const QByteArray& path, Handler handler);
    void reply(const QByteArray& path, const Response& response);

    QList<Request> requests() const;
    Request lastRequest() const;  // an empty request when none came
    void clearRequests();

    // The test certificate in DER, as a client sees it in the handshake.
    static QByteArray certificateDer();

private:
    friend struct ServerConnection;
    Response answer(const Request& request);

    Mode mode_;
    quint16 port_ = 0;
    QThread* thread_ = nullptr;
    QObject* context_ = nullptr;  // lives in thread_
    QTcpServer* listener_ = nullptr;
    mutable QMutex mutex_;
    std::map<QByteArray, Handler> handlers_;
    QList<Request> requests_;
    int connections_ = 0;
};

// Every byte value from 0 to 255, in order.
QByteArray allBytes();

// A port on 127.0.0.1 where nothing listens.
quint16 closedPort();

// A port on 127.0.0.1 where a connection is never made: its listener takes no connection and
// its queue is full, so the system drops every attempt unanswered.
class FullListener {
public:
    FullListener();
    ~FullListener();
    FullListener(const FullListener&) = delete;
    FullListener& operator=(const FullListener&) = delete;
    quint16 port() const { return port_; }

private:
    int listener_ = -1;
    int filler_ = -1;
    quint16 port_ = 0;
};

} // namespace httptest
