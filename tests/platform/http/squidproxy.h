#pragma once
// A real squid proxy for the tests, started on free ports of 127.0.0.1 with a generated
// configuration in a temporary folder, and stopped when the object goes.
// One port lets everyone through; the other asks for credentials and offers basic, digest
// and NTLM (squid's fake NTLM helper, which accepts any user).
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

namespace httptest {

class SquidProxy {
public:
    static constexpr const char* user = "alicia";
    static constexpr const char* password = "s3creta";

    SquidProxy() = default;
    ~SquidProxy();
    SquidProxy(const SquidProxy&) = delete;
    SquidProxy& operator=(const SquidProxy&) = delete;

    // Starts squid and waits until both ports answer; false with the reason otherwise.
    bool start(QString* error);
    void stop();

    quint16 openPort() const { return openPort_; }
    quint16 authPort() const { return authPort_; }
    QString cacheLog() const;  // squid's own log, for a failing test's message
    // One line per finished request: "<status> <Proxy-Authorization or -> <URL>".
    QStringList accessLog() const;

private:
    QTemporaryDir dir_;
    QProcess process_;
    quint16 openPort_ = 0;
    quint16 authPort_ = 0;
};

} // namespace httptest
