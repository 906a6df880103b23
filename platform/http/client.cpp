/*
 * Runs blocking HTTP and HTTPS requests through one libcurl easy handle per client. Get, Post and
 * PostWebForm each fill a Request and pass it to Perform. Perform resets the handle and then
 * applies the settings in a fixed order: address, TLS, time limits, proxy, credentials and
 * cookies, headers, body. run then performs the transfer and turns the outcome into a status code
 * or an rtl::EHttpError. Impl holds the handle and the state that the libcurl callbacks share with
 * run: the upload device, the host the certificate must match, and any failure caught inside a
 * callback. Cookies move from the TCookieManager's lines into the handle before each transfer and
 * back into the lines after it.
 */
#include "platform/http/client.h"

#include "platform/rtl/errors.h"

#include <QLocale>
#include <QUrl>

#include <curl/curl.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

namespace http {

namespace {

// curl_global_init is not thread-safe, so call_once runs it exactly once per process, on whichever
// thread builds the first client.
void globalInit()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct SlistFree {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using Slist = std::unique_ptr<curl_slist, SlistFree>;

struct MimeFree {
    void operator()(curl_mime* mime) const { curl_mime_free(mime); }
};

// On failure curl_slist_append returns null and leaves the old list intact, so the throw leaves it
// owned by the unique_ptr. When the list is not empty, grown is the same head pointer. Calling
// reset alone would free that head, so release comes first.
void append(Slist& list, const QByteArray& line)
{
    curl_slist* grown = curl_slist_append(list.get(), line.constData());
    if (!grown) throw rtl::EHttpError(QStringLiteral("Sin memoria para preparar la petición"));
    list.release();
    list.reset(grown);
}

bool hasScheme(const QString& url)
{
    const qsizetype sep = url.indexOf(QLatin1String("://"));
    if (sep <= 0 || !url.at(0).isLetter()) return false;
    for (qsizetype i = 1; i < sep; ++i) {
        const QChar c = url.at(i);
        if (!(c.isLetterOrNumber() || c == u'+' || c == u'-' || c == u'.') || c.unicode() > 127)
            return false;
    }
    return true;
}

// A time limit as the user reads it: "30 segundos".
QString seconds(int ms)
{
    // Example: 30000 gives "30 segundos", and 1500 gives "1,5 segundos" with the Spanish decimal
    // comma; 'g' drops trailing zeros.
    if (ms == 1000) return QStringLiteral("1 segundo");
    return QLocale(QLocale::Spanish).toString(ms / 1000.0, 'g', 6) + QStringLiteral(" segundos");
}

bool hostMatches(X509* cert, const QByteArray& host)
{
    if (host.isEmpty() || !cert) return false;
    // An address is checked against the certificate's addresses; anything else as a DNS name.
    const int asAddress = X509_check_ip_asc(cert, host.constData(), 0);
    // X509_check_ip_asc returns a negative value when host is not address text. An address host is
    // therefore only compared with the certificate's addresses, never with its DNS names.
    if (asAddress >= 0) return asAddress == 1;
    return X509_check_host(cert, host.constData(), size_t(host.size()), 0, nullptr) == 1;
}

} // namespace

// Holds one request's inputs plus the header list and form that libcurl reads during
// curl_easy_perform. These stay alive until Perform returns.
struct THTTPSClientBase::Request {
    enum Kind { GetKind, PostKind, FormKind } kind = GetKind;
    QString url;
    QIODevice* content = nullptr;  // the body of a POST, or the file of a form
    QStringList fields;
    QString fileField;
    QString fileName;
    QString partType;
    Slist headers;                                // alive until the request ends
    std::unique_ptr<curl_mime, MimeFree> form;
};

// The static callbacks reach this object through the userdata pointer d.get() that setTls and
// setBody register.
struct THTTPSClientBase::Impl {
    THTTPSClientBase* owner = nullptr;
    CURL* curl = nullptr;
    char errbuf[CURL_ERROR_SIZE] = {};
    QByteArray tlsHost;                // the host whose certificate the handshake checks
    QIODevice* upload = nullptr;
    qint64 uploadStart = 0;
    QString localError;                // a failure on our side of a callback
    std::exception_ptr callbackError;  // raised by a hook inside libcurl, raised again after it

    static size_t writeBody(char* data, size_t size, size_t count, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        // A return below n makes libcurl abort with a write error, and run then reports localError
        // instead. Without an OutputStream the body is accepted and dropped.
        const size_t n = size * count;
        QIODevice* out = self->owner->OutputStream;
        if (!out || n == 0) return n;
        if (out->write(data, qint64(n)) != qint64(n)) {
            self->localError = QStringLiteral("No se pudo guardar la respuesta: %1").arg(out->errorString());
            return 0;
        }
        return n;
    }

    static size_t readBody(char* buffer, size_t size, size_t count, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        // A read of 0 bytes ends the body. A negative read aborts the transfer, and run reports
        // localError.
        const qint64 got = self->upload->read(buffer, qint64(size * count));
        if (got < 0) {
            self->localError = QStringLiteral("No se pudo leer el contenido a enviar: %1")
                                   .arg(self->upload->errorString());
            return CURL_READFUNC_ABORT;
        }
        return size_t(got);
    }

    // libcurl rewinds the body when it has to send it again (an authentication round).
    static int seekBody(void* userdata, curl_off_t offset, int origin)
    {
        auto* self = static_cast<Impl*>(userdata);
        // Only absolute seeks on a random-access device work, counted from where the body began.
        // Example: uploadStart 100 and offset 0 give seek(100).
        if (origin != SEEK_SET || self->upload->isSequential()) return CURL_SEEKFUNC_CANTSEEK;
        return self->upload->seek(self->uploadStart + offset) ? CURL_SEEKFUNC_OK : CURL_SEEKFUNC_FAIL;
    }

    static CURLcode prepareTls(CURL*, void* sslctx, void* userdata)
    {
        // libcurl calls this with the OpenSSL context before the handshake. The certificate
        // decision is handed entirely to verifyServer, with the Impl as its argument.
        auto* ctx = static_cast<SSL_CTX*>(sslctx);
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_set_cert_verify_callback(ctx, &Impl::verifyServer, userdata);
        return CURLE_OK;
    }

    // The whole server check in one place: the usual chain and host-name checks give the
    // proposal, the client's hook the decision.
    static int verifyServer(X509_STORE_CTX* store, void* userdata)
    {
        auto* self = static_cast<Impl*>(userdata);
        X509* cert = X509_STORE_CTX_get0_cert(store);
        // X509_verify_cert checks the chain and records its own error code in the store on
        // failure.
        bool validate = X509_verify_cert(store) == 1;
        if (validate && !hostMatches(cert, self->tlsHost)) {
            validate = false;
            X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
        }
        if (self->owner->OnCertificateValidate) {
            QByteArray der;
            // i2d_X509 with a null output gives the DER length. The second call writes the bytes
            // and advances p.
            const int len = cert ? i2d_X509(cert, nullptr) : 0;
            if (len > 0) {
                der.resize(len);
                auto* p = reinterpret_cast<unsigned char*>(der.data());
                i2d_X509(cert, &p);
            }
            try {
                self->owner->OnCertificateValidate(self->owner, der, validate);
            } catch (...) {
                self->callbackError = std::current_exception();
                validate = false;
            }
        }
        if (validate) {
            X509_STORE_CTX_set_error(store, X509_V_OK);
            return 1;
        }
        // A rejection without a recorded error (a hook turning down a valid chain) still needs an
        // error code so that the handshake fails with a cause.
        if (X509_STORE_CTX_get_error(store) == X509_V_OK)
            X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
        return 0;
    }
};

THTTPSClientBase::THTTPSClientBase() : d(std::make_unique<Impl>())
{
    globalInit();
    d->owner = this;
    d->curl = curl_easy_init();
    // A throw here skips the destructor. d is still freed by its unique_ptr, and no handle exists
    // to clean up.
    if (!d->curl) throw rtl::EHttpError(QStringLiteral("No se pudo iniciar el cliente HTTP"));
}

THTTPSClientBase::~THTTPSClientBase()
{
    curl_easy_cleanup(d->curl);
}

void THTTPSClientBase::SetHTTPProxyPort(int port)
{
    if (port >= 1 && port <= 65535) proxyPort_ = port;
}

int THTTPSClientBase::Get(const QString& URL)
{
    Request r;
    r.kind = Request::GetKind;
    r.url = URL;
    return Perform(r);
}

int THTTPSClientBase::Post(const QString& URL, QIODevice* Content, bool CloseStream)
{
    // Declared before the Request, so it is destroyed after it, once the transfer is over or has
    // thrown.
    std::unique_ptr<QIODevice> owned(CloseStream ? Content : nullptr);
    Request r;
    r.kind = Request::PostKind;
    r.url = URL;
    r.content = Content;
    return Perform(r);
}

int THTTPSClientBase::PostWebForm(const QString& URL, const QStringList& Fields,
                                  const QString& FileField, const QString& FileName,
                                  QIODevice* FileStream, const QString& ContentType, bool CloseStream)
{
    std::unique_ptr<QIODevice> owned(CloseStream ? FileStream : nullptr);
    Request r;
    r.kind = Request::FormKind;
    r.url = URL;
    r.content = FileStream;
    r.fields = Fields;
    r.fileField = FileField;
    r.fileName = FileName;
    r.partType = ContentType;
    return Perform(r);
}

int THTTPSClientBase::Perform(Request& r)
{
    // setUp resets the handle, so it must come first. Without the reset, options from the previous
    // request would carry over.
    const bool tls = setUp(r);
    if (tls) setTls(r);
    setTimeLimits();
    setProxy();
    setCredentials();
    setHeaders(r);
    setBody(r);
    return run();
}

bool THTTPSClientBase::setUp(const Request& r)
{
    CURL* c = d->curl;
    // curl_easy_reset clears options but keeps open connections and in-memory cookies. That is why
    // setCredentials empties the cookies explicitly.
    curl_easy_reset(c);
    d->errbuf[0] = '\0';
    d->localError.clear();
    d->callbackError = nullptr;
    d->upload = nullptr;
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, d->errbuf);
    // Stops libcurl from using signals for its timeouts, which would disturb other threads.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");

    // The address: a URL without a scheme takes the one TLS settles.
    QString text = r.url;
    if (!hasScheme(text)) text.prepend(SSLEnabled ? QStringLiteral("https://") : QStringLiteral("http://"));
    const QUrl url(text, QUrl::TolerantMode);
    const QString scheme = url.scheme().toLower();
    if (!url.isValid() || url.host().isEmpty() || (scheme != u"http" && scheme != u"https"))
        throw rtl::EHttpError(QStringLiteral("Dirección no válida: \"%1\"").arg(r.url));
    const bool tls = scheme == u"https";
    if (tls && !SSLEnabled)
        throw rtl::EHttpError(QStringLiteral("TLS no está habilitado en el cliente: \"%1\"").arg(r.url));
    curl_easy_setopt(c, CURLOPT_URL, url.toEncoded().constData());
    // The certificate is checked against the URL's host, also when the request goes through a
    // proxy.
    d->tlsHost = url.host(QUrl::FullyEncoded).toUtf8();

    curl_easy_setopt(c, CURLOPT_HTTP_VERSION,
                     HTTPVersion == hvHTTP10 ? long(CURL_HTTP_VERSION_1_0) : long(CURL_HTTP_VERSION_1_1));
    return tls;
}

void THTTPSClientBase::setTls(const Request& r)
{
    CURL* c = d->curl;
    // libcurl takes a range: the lowest allowed version up to the highest.
    long lowest = 0, highest = 0;
    // The lowest allowed TLS bit gives the minimum and the highest gives the maximum. Example:
    // sbTLS11|sbTLS12 gives 1.1 up to 1.2. Only SSL bits set leave lowest at 0, which is refused.
    if (Versions & sbTLS1) lowest = CURL_SSLVERSION_TLSv1_0;
    else if (Versions & sbTLS11) lowest = CURL_SSLVERSION_TLSv1_1;
    else if (Versions & sbTLS12) lowest = CURL_SSLVERSION_TLSv1_2;
    if (Versions & sbTLS12) highest = CURL_SSLVERSION_MAX_TLSv1_2;
    else if (Versions & sbTLS11) highest = CURL_SSLVERSION_MAX_TLSv1_1;
    else if (Versions & sbTLS1) highest = CURL_SSLVERSION_MAX_TLSv1_0;
    if (!lowest)
        throw rtl::EHttpError(QStringLiteral("Ninguna versión de TLS está permitida para \"%1\"").arg(r.url));
    // The minimum occupies the low bits and the CURL_SSLVERSION_MAX_ value the upper ones, so OR
    // combines them into one option value.
    curl_easy_setopt(c, CURLOPT_SSLVERSION, lowest | highest);
    // The peer check stays on so that libcurl honours the decision of verifyServer, which
    // also does the host-name check (a hook may accept a certificate for another name).
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    // The host name is checked in verifyServer, where the hook can still overrule it.
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    // Only some TLS backends support a context callback. Without one, certificates could not be
    // judged, so the request is refused.
    if (curl_easy_setopt(c, CURLOPT_SSL_CTX_FUNCTION, &Impl::prepareTls) != CURLE_OK)
        throw rtl::EHttpError(QStringLiteral(
            "La biblioteca HTTP instalada no permite validar los certificados del servidor"));
    curl_easy_setopt(c, CURLOPT_SSL_CTX_DATA, d.get());
}

int THTTPSClientBase::connectLimitMs() const
{
    // Example: ConnectTimeout 0 and SocketTimeout 5000 give 5000. Both 0 give 0, which leaves
    // libcurl's own limit in place.
    return ConnectTimeout > 0 ? ConnectTimeout : std::max(SocketTimeout, 0);
}

long THTTPSClientBase::slowLimitSeconds() const
{
    // libcurl counts the slow-transfer window in whole seconds.
    return SocketTimeout > 0 ? (long(SocketTimeout) + 999) / 1000 : 0;
}

void THTTPSClientBase::setTimeLimits()
{
    // No limit on the whole request: only a connection not made in time or a transfer slower
    // than a byte a second for the whole window fails, so a slow one that keeps moving goes
    // on. Without a connect limit libcurl keeps its own (300 s), longer than the system's.
    CURL* c = d->curl;
    if (connectLimitMs() > 0) curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, long(connectLimitMs()));
    if (slowLimitSeconds() > 0) {
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, slowLimitSeconds());
    }
}

void THTTPSClientBase::setProxy()
{
    CURL* c = d->curl;
    if (!UseHTTPProxy) {
        // Only the client's own settings decide: the environment's proxy variables do not.
        curl_easy_setopt(c, CURLOPT_PROXY, "");
        return;
    }
    // wtaNoAuthentication keeps CURLAUTH_NONE, so no proxy credentials are set at all.
    long method = CURLAUTH_NONE;
    switch (HTTPProxyAuthentication) {
    case wtaNoAuthentication: break;
    case wtaBasic: method = CURLAUTH_BASIC; break;
    case wtaDigest: method = CURLAUTH_DIGEST; break;
    case wtaNTLM: method = CURLAUTH_NTLM; break;
    }
    // NTLM is an optional libcurl feature. Requesting it without support fails here, before any
    // connection is made.
    if (HTTPProxyAuthentication == wtaNTLM && !(curl_version_info(CURLVERSION_NOW)->features & CURL_VERSION_NTLM))
        throw rtl::EHttpError(QStringLiteral(
            "La biblioteca HTTP instalada no admite la autenticación NTLM pedida para el proxy \"%1\"")
                                  .arg(HTTPProxyHost));
    curl_easy_setopt(c, CURLOPT_PROXY, HTTPProxyHost.toUtf8().constData());
    // The configured proxy is used for every host, whatever no_proxy says.
    curl_easy_setopt(c, CURLOPT_NOPROXY, "");
    curl_easy_setopt(c, CURLOPT_PROXYPORT, long(proxyPort_));
    curl_easy_setopt(c, CURLOPT_PROXYTYPE, long(CURLPROXY_HTTP));
    if (method != CURLAUTH_NONE) {
        curl_easy_setopt(c, CURLOPT_PROXYAUTH, method);
        curl_easy_setopt(c, CURLOPT_PROXYUSERNAME, HTTPProxyUsername.toUtf8().constData());
        curl_easy_setopt(c, CURLOPT_PROXYPASSWORD, HTTPProxyPassword.toUtf8().constData());
    }
}

void THTTPSClientBase::setCredentials()
{
    CURL* c = d->curl;
    if (!RequestParameters.Username.isEmpty() || !RequestParameters.Password.isEmpty()) {
        // When several methods are offered, libcurl may first send the request without credentials
        // to learn which one the server wants. That is why a POST body may be rewound through
        // seekBody.
        curl_easy_setopt(c, CURLOPT_HTTPAUTH, long(CURLAUTH_BASIC | CURLAUTH_DIGEST | CURLAUTH_NTLM));
        curl_easy_setopt(c, CURLOPT_USERNAME, RequestParameters.Username.toUtf8().constData());
        curl_easy_setopt(c, CURLOPT_PASSWORD, RequestParameters.Password.toUtf8().constData());
    }

    // The cookie store lives outside libcurl, so several clients may share it and a client's
    // own handle never carries cookies of a store it no longer uses.
    curl_easy_setopt(c, CURLOPT_COOKIELIST, "ALL");
    if (CookieManager) {
        // An empty file name turns the cookie engine on without reading a file. Each stored line
        // is then loaded back in as a cookie.
        curl_easy_setopt(c, CURLOPT_COOKIEFILE, "");
        for (const QByteArray& line : CookieManager->lines_) curl_easy_setopt(c, CURLOPT_COOKIELIST, line.constData());
    }
}

void THTTPSClientBase::setHeaders(Request& r)
{
    QStringList lines;
    if (!RequestParameters.Connection.isEmpty())
        lines << QStringLiteral("Connection: ") + RequestParameters.Connection;
    if (r.kind == Request::PostKind && !RequestParameters.ContentType.isEmpty())
        lines << QStringLiteral("Content-Type: ") + RequestParameters.ContentType;
    // The hook sees the lines built so far and may change, remove or add lines.
    if (OnPreparedHeaders) OnPreparedHeaders(this, lines);
    for (const QString& line : lines) append(r.headers, line.toUtf8());
    // libcurl's own additions that nobody asked for: a waiting round before a body, and a
    // form content type on a POST of a stream without one.
    append(r.headers, "Expect:");
    // A header with nothing after the colon removes libcurl's default value for it.
    if (r.kind == Request::PostKind && RequestParameters.ContentType.isEmpty()) append(r.headers, "Content-Type:");
    curl_easy_setopt(d->curl, CURLOPT_HTTPHEADER, r.headers.get());
}

void THTTPSClientBase::setBody(Request& r)
{
    CURL* c = d->curl;
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Impl::writeBody);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, d.get());
    switch (r.kind) {
    case Request::GetKind:
        curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
        break;
    case Request::PostKind: {
        if (!r.content || !r.content->isReadable())
            throw rtl::EHttpError(QStringLiteral("El contenido a enviar a \"%1\" no está abierto para lectura").arg(r.url));
        d->upload = r.content;
        // A sequential device has no position, so its body counts from 0.
        d->uploadStart = r.content->isSequential() ? 0 : r.content->pos();
        curl_easy_setopt(c, CURLOPT_POST, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, &Impl::readBody);
        curl_easy_setopt(c, CURLOPT_READDATA, d.get());
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, &Impl::seekBody);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, d.get());
        // Example: a 1000-byte file at position 200 sends 800 bytes. -1 leaves the size unknown,
        // and libcurl then streams the body in chunks.
        const curl_off_t size = r.content->isSequential() ? -1 : curl_off_t(r.content->size() - d->uploadStart);
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, size);
        break;
    }
    case Request::FormKind: {
        if (!r.content || !r.content->isReadable())
            throw rtl::EHttpError(QStringLiteral("El archivo a enviar a \"%1\" no está abierto para lectura").arg(r.url));
        r.form.reset(curl_mime_init(c));
        for (const QString& field : r.fields) {
            // Split at the first '='. "a=b=c" gives name "a" and value "b=c"; "flag" gives name
            // "flag" with an empty value.
            const qsizetype eq = field.indexOf(u'=');
            curl_mimepart* part = curl_mime_addpart(r.form.get());
            curl_mime_name(part, (eq < 0 ? field : field.left(eq)).toUtf8().constData());
            const QByteArray value = eq < 0 ? QByteArray() : field.mid(eq + 1).toUtf8();
            curl_mime_data(part, value.constData(), size_t(value.size()));
        }
        // The whole remaining file is read into memory. curl_mime_data copies it into the part.
        const QByteArray content = r.content->readAll();
        curl_mimepart* part = curl_mime_addpart(r.form.get());
        curl_mime_name(part, r.fileField.toUtf8().constData());
        curl_mime_filename(part, r.fileName.toUtf8().constData());
        curl_mime_data(part, content.constData(), size_t(content.size()));
        if (!r.partType.isEmpty()) curl_mime_type(part, r.partType.toUtf8().constData());
        curl_easy_setopt(c, CURLOPT_MIMEPOST, r.form.get());
        break;
    }
    }
}

int THTTPSClientBase::run()
{
    CURL* c = d->curl;
    const CURLcode rc = curl_easy_perform(c);
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Cookies are collected even when the transfer failed, so those set by a response that did
    // arrive are kept. The list libcurl hands back is owned by the caller and freed here.
    if (CookieManager) {
        curl_slist* jar = nullptr;
        curl_easy_getinfo(c, CURLINFO_COOKIELIST, &jar);
        CookieManager->lines_.clear();
        for (curl_slist* item = jar; item; item = item->next) CookieManager->lines_.append(item->data);
        curl_slist_free_all(jar);
    }
    // Post may delete the device once it returns, so the callbacks must no longer reach it.
    d->upload = nullptr;

    // A hook's exception takes precedence over the failed handshake it caused.
    if (d->callbackError) std::rethrow_exception(std::exchange(d->callbackError, nullptr));
    // Without a fail-on-error option, error statuses such as 404 also arrive here as the return
    // value.
    if (rc == CURLE_OK) return int(status);
    // The callback's own message says more than libcurl's generic read or write error.
    if (!d->localError.isEmpty()) throw rtl::EHttpError(d->localError);
    if (rc == CURLE_OPERATION_TIMEDOUT) {
        // Which limit ran out: the request got past the connection, its proxy tunnel and TLS
        // handshake or not. (libcurl leaves the connect time at 0 on a kept connection.)
        curl_off_t began = 0;
        // The pre-transfer time stays 0 when the request never got past the connection, the tunnel
        // and the handshake.
        curl_easy_getinfo(c, CURLINFO_PRETRANSFER_TIME_T, &began);
        const bool made = began > 0;
        if (made && slowLimitSeconds() > 0)
            throw rtl::EHttpError(QStringLiteral("se transfirió menos de 1 byte por segundo durante %1")
                                      .arg(seconds(int(slowLimitSeconds()) * 1000)));
        if (!made && connectLimitMs() > 0)
            throw rtl::EHttpError(QStringLiteral("no se pudo conectar en %1").arg(seconds(connectLimitMs())));
    }
    // libcurl writes its detailed message into errbuf. When errbuf is empty, the generic text for
    // the code is used.
    throw rtl::EHttpError(d->errbuf[0] ? QString::fromUtf8(d->errbuf) : QString::fromUtf8(curl_easy_strerror(rc)));
}

} // namespace http
