#pragma once
// The HTTPS client base over libcurl. One request at a time, blocking the calling thread;
// each client keeps one connection cache, so a server that keeps the connection alive is
// asked again over the same connection.
#include <QByteArray>
#include <QIODevice>
#include <QList>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <memory>

namespace http {

// The SSL and TLS versions that may be negotiated, as a bit set. libcurl offers no SSL 2 or 3:
// those bits are accepted and drop out; nothing beyond TLS 1.2 is asked for.
using TSBVersions = std::uint32_t;
constexpr TSBVersions sbSSL2 = 1u << 0;
constexpr TSBVersions sbSSL3 = 1u << 1;
constexpr TSBVersions sbTLS1 = 1u << 2;
constexpr TSBVersions sbTLS11 = 1u << 3;
constexpr TSBVersions sbTLS12 = 1u << 4;

enum THTTPVersion { hvHTTP10, hvHTTP11 };

enum TProxyAuthentication { wtaNoAuthentication, wtaBasic, wtaDigest, wtaNTLM };

struct TRequestParameters {
    QString Connection;   // value of the Connection header of every request; none when empty
    QString ContentType;  // Content-Type of a POST of a stream; a GET carries none
    QString Username;     // server credentials, offered when the server asks for them
    QString Password;
};

class THTTPSClientBase;

// A cookie store: what a response sets goes with the later requests of every client that
// uses this store.
class TCookieManager {
public:
    TCookieManager() = default;
    TCookieManager(const TCookieManager&) = delete;
    TCookieManager& operator=(const TCookieManager&) = delete;

private:
    friend class THTTPSClientBase;
    QList<QByteArray> lines_;  // libcurl's cookie-file lines
};

class THTTPSClientBase {
public:
    THTTPSClientBase();
    virtual ~THTTPSClientBase();
    THTTPSClientBase(const THTTPSClientBase&) = delete;
    THTTPSClientBase& operator=(const THTTPSClientBase&) = delete;

    // Sends a GET; the response body goes into OutputStream as it arrives. Returns the status
    // code, error statuses included. A failure in transport (name resolution, connection, TLS
    // handshake, connection lost before the whole body arrived) raises rtl::EHttpError with
    // libcurl's description; what arrived before stays in OutputStream.
    int Get(const QString& URL);
    // Sends a POST whose body is Content from its current position to its end. CloseStream true
    // hands Content over: it is deleted when the call ends, also on failure.
    int Post(const QString& URL, QIODevice* Content, bool CloseStream);
    // Sends a multipart form POST: one field per "name=value" line of Fields, then one file part
    // FileField with FileName and FileStream's content (from its current position). An empty
    // ContentType leaves the part's type to libcurl. CloseStream as for Post.
    int PostWebForm(const QString& URL, const QStringList& Fields, const QString& FileField,
                    const QString& FileName, QIODevice* FileStream, const QString& ContentType,
                    bool CloseStream);

    // true: "https" goes over TLS and a URL without a scheme counts as https; false: a URL
    // without a scheme is http and an https URL is refused.
    bool SSLEnabled = false;
    TSBVersions Versions = sbTLS1 | sbTLS11 | sbTLS12;
    THTTPVersion HTTPVersion = hvHTTP11;
    // Time limits in milliseconds; 0: none. SocketTimeout: once connected, a transfer that moves
    // less than a byte a second for this long fails, so a trickle counts as a stall while a slow
    // transfer that keeps moving never does (libcurl takes it in whole seconds, rounded up, and
    // measures the rate over its last few seconds); it also limits making the connection unless
    // ConnectTimeout is set. ConnectTimeout: the name lookup, the connection, a proxy tunnel and
    // the TLS handshake together.
    int SocketTimeout = 0;
    int ConnectTimeout = 0;
    TRequestParameters RequestParameters;
    TCookieManager* CookieManager = nullptr;  // not owned; none: no cookies are kept
    QIODevice* OutputStream = nullptr;        // not owned; none: the body is dropped

    QString HTTPProxyHost;
    int HTTPProxyPort() const { return proxyPort_; }
    void SetHTTPProxyPort(int port);  // outside 1..65535 ignored: the port keeps its value
    QString HTTPProxyUsername;
    QString HTTPProxyPassword;
    TProxyAuthentication HTTPProxyAuthentication = wtaNoAuthentication;
    bool UseHTTPProxy = false;

    // Asked once per TLS handshake with the server's certificate (DER). Validate comes in as the
    // result of the usual checks (trusted chain, host name) and goes out as the decision.
    std::function<void(THTTPSClientBase* Sender, const QByteArray& X509Certificate, bool& Validate)>
        OnCertificateValidate;
    // Called with the request's own header lines ("Name: value") before they are sent;
    // lines added here are sent with them.
    std::function<void(THTTPSClientBase* Sender, QStringList& Headers)> OnPreparedHeaders;

private:
    struct Request;
    int Perform(Request& request);
    // The steps of a request, in the order Perform takes them.
    bool setUp(const Request& request);  // a fresh handle and the address; true when it goes over TLS
    void setTls(const Request& request);
    void setTimeLimits();
    void setProxy();
    void setCredentials();  // the server's credentials and the cookie store
    void setHeaders(Request& request);
    void setBody(Request& request);  // the request body and where the response body goes
    int run();                       // the status, or the failure raised
    int connectLimitMs() const;
    long slowLimitSeconds() const;

    int proxyPort_ = 3128;
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace http
