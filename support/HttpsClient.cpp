/*
 * Sets the HTTPS client base up once per client: TLS, HTTP/1.1, keep-alive, a cookie manager the
 * client owns, and response bodies written into the stream Ss, which the request methods empty
 * first and read back as ANSI text. The proxy comes from the HttpsClientProxy record when its host
 * is not blank, otherwise from the current user's registry key, where missing values are created
 * first. Each request stores its status in httpRes; the wrappers differ in whether a
 * std::exception is raised, turned into 404, or dropped. GetStream swaps in a new stream, so a
 * pointer it handed out earlier dies at the next GetStream.
 */
#include "support/HttpsClient.h"

#include "platform/registry/registry.h"
#include "platform/rtl/text.h"
#include "support/Funciones.h"

#include <exception>

namespace HttpsClient {

THttpsClientProxy HttpsClientProxy;

void initialization() {}

void finalization()
{
    // Only the texts are cleared; Port and Autentication keep their values.
    HttpsClientProxy.Host.clear();
    HttpsClientProxy.user.clear();
    HttpsClientProxy.password.clear();
}

namespace {

// The proxy authentication numbers of the settings; any other number leaves the choice as it is.
void setAuthentication(http::THTTPSClientBase& client, std::int32_t number)
{
    switch (number) {
    case 0: client.HTTPProxyAuthentication = http::wtaNoAuthentication; break;
    case 1: client.HTTPProxyAuthentication = http::wtaBasic; break;
    case 2: client.HTTPProxyAuthentication = http::wtaDigest; break;
    case 3: client.HTTPProxyAuthentication = http::wtaNTLM; break;
    default: break;
    }
}

} // namespace

TStringStream::TStringStream()
{
    // Opened here so the base can write into it at once; Clear reopens it in the same mode.
    open(QIODevice::ReadWrite);
}

void TStringStream::Clear()
{
    // QBuffer::setData does nothing while the buffer is open, so it must be closed first;
    // reopening also puts the position back at 0.
    close();
    setData(QByteArray());
    open(QIODevice::ReadWrite);
}

QString TStringStream::DataString() const
{
    // data() is the whole buffer whatever the current position.
    return rtl::FromAnsi(data());
}

THttpsClient::THttpsClient()
{
    // Ss must exist before OutputStream is pointed at it below.
    Ss = std::make_unique<TStringStream>();
    OnCertificateValidate = [this](http::THTTPSClientBase* sender, const QByteArray& cert, bool& validate) {
        pagCertificateValidate(sender, cert, validate);
    };
    OnPreparedHeaders = [this](http::THTTPSClientBase* sender, QStringList& headers) {
        pagPreparedHeaders(sender, headers);
    };
    SSLEnabled = true;
    Versions = http::sbSSL2 | http::sbSSL3 | http::sbTLS1 | http::sbTLS11 | http::sbTLS12;
    HTTPVersion = http::hvHTTP11;
    SocketTimeout = 0;
    RequestParameters.Connection = QStringLiteral("Keep-Alive");
    RequestParameters.ContentType = QStringLiteral("text/xml;charset=ISO-8859-1");
    // The unique_ptr keeps ownership and CookieManager gets the raw pointer, so the cookies live
    // exactly as long as this client.
    ECookieManager = std::make_unique<http::TCookieManager>();
    CookieManager = ECookieManager.get();
    OutputStream = Ss.get();
    // Runs after the fixed settings; it may write default values into the registry.
    seteo_proxy();
}

THttpsClient::~THttpsClient() = default;

QString THttpsClient::BodyText()
{
    // Leaves Ss at 0 for anyone reading it as a device; the text is the whole buffer either way.
    Ss->seek(0);
    return Ss->DataString();
}

QString THttpsClient::Get(const QString& AUrl)
{
    // Emptied first so an earlier body cannot mix into this one, since OutputStream points at Ss.
    Ss->Clear();
    try {
        httpRes = http::THTTPSClientBase::Get(AUrl);
    } catch (const std::exception&) {
        // Any std::exception, whatever its cause, becomes 404; the text returned is what arrived
        // before the failure.
        httpRes = 404;
    }
    return BodyText();
}

QString THttpsClient::Get(const QString& AUrl, QBuffer& Ms)
{
    Ss->Clear();
    httpRes = http::THTTPSClientBase::Get(AUrl);
    // An already open Ms keeps the caller's mode; its whole buffer is emptied before the body is
    // copied in.
    if (!Ms.isOpen()) Ms.open(QIODevice::ReadWrite);
    Ms.buffer().clear();
    Ms.seek(0);
    Ms.write(Ss->data());
    Ms.seek(0);
    return BodyText();
}

TStringStream* THttpsClient::GetStream(const QString& AUrl)
{
    // OutputStream is cleared before the old stream is destroyed, so the base never holds a
    // pointer to a deleted buffer in between.
    OutputStream = nullptr;
    Ss = std::make_unique<TStringStream>();
    OutputStream = Ss.get();
    httpRes = http::THTTPSClientBase::Get(AUrl);
    // Rewound so the caller reads the body from its start.
    Ss->seek(0);
    return Ss.get();
}

QString THttpsClient::Post(const QString& AUrl, QIODevice* ASource)
{
    Ss->Clear();
    try {
        httpRes = http::THTTPSClientBase::Post(AUrl, ASource, false);
    } catch (const std::exception&) {
        // Dropped: the status of the previous request stays.
    }
    return BodyText();
}

QString THttpsClient::Post(const QString& AUrl, const QStringList& ASource)
{
    QByteArray text;
    // Each line is converted to ANSI and ended with CR LF: {"a", "b"} becomes "a\r\nb\r\n".
    for (const QString& line : ASource) text += rtl::ToAnsi(line) + "\r\n";
    // text and stream exist only for the inner Post call below.
    QBuffer stream(&text);
    stream.open(QIODevice::ReadOnly);
    return Post(AUrl, &stream);
}

QString THttpsClient::PostFile(const QString& AUrl, QIODevice* ASource, const QString& FileName)
{
    Ss->Clear();
    try {
        httpRes = PostWebForm(AUrl, {QStringLiteral("upload=Upload")}, QStringLiteral("userfile"), FileName,
                              ASource, QString(), true);
    } catch (const std::exception&) {
        httpRes = 404;
    }
    return BodyText();
}

void THttpsClient::SetDnaPass()
{
    // Each get_ini call may create an empty registry value and then fall back to the KORVEL.INI
    // file.
    const QString user = Funciones::get_ini(QStringLiteral("KORVEL.INI"), QStringLiteral("CONFIG"), QStringLiteral("USER"));
    const QString pass = Funciones::get_ini(QStringLiteral("KORVEL.INI"), QStringLiteral("CONFIG"), QStringLiteral("PASS"));
    RequestParameters.Username = user;
    RequestParameters.Password = pass;
}

void THttpsClient::seteo_proxy()
{
    // A host made only of spaces counts as none.
    if (!rtl::Trim(HttpsClientProxy.Host).isEmpty()) {
        HTTPProxyHost = HttpsClientProxy.Host;
        HTTPProxyUsername = HttpsClientProxy.user;
        HTTPProxyPassword = HttpsClientProxy.password;
        SetHTTPProxyPort(HttpsClientProxy.Port);
        setAuthentication(*this, HttpsClientProxy.Autentication);
        UseHTTPProxy = true;
        return;
    }

    registry::TRegistry reg;
    reg.RootKey = registry::HKEY_CURRENT_USER;
    // Opened with create set, so the key is made on first use; if it cannot be opened, the proxy
    // stays as the base had it.
    if (!reg.OpenKey(QStringLiteral("Software\\Tarvelo\\Proxy"), true)) return;

    const QString host = QStringLiteral("HOST"), port = QStringLiteral("PORT"),
                  auth = QStringLiteral("AUTENTICATION"), user = QStringLiteral("USER"), pass = QStringLiteral("PASS");
    // Each missing value is created with an empty text or 0, so the reads below find it.
    if (!reg.ValueExists(host)) reg.WriteString(host, QString());
    if (!reg.ValueExists(port)) reg.WriteInteger(port, 0);
    if (!reg.ValueExists(auth)) reg.WriteInteger(auth, 0);
    if (!reg.ValueExists(user)) reg.WriteString(user, QString());
    if (!reg.ValueExists(pass)) reg.WriteString(pass, QString());

    const QString proxyHost = reg.ReadString(host);
    // Unlike the record's host, this one is not trimmed: only an empty text leaves the proxy off.
    if (!proxyHost.isEmpty()) {
        HTTPProxyHost = proxyHost;
        HTTPProxyUsername = reg.ReadString(user);
        HTTPProxyPassword = reg.ReadString(pass);
        SetHTTPProxyPort(reg.ReadInteger(port));
        setAuthentication(*this, reg.ReadInteger(auth));
        UseHTTPProxy = true;
    }
    reg.CloseKey();
}

void THttpsClient::pagCertificateValidate(http::THTTPSClientBase*, const QByteArray&, bool& Validate)
{
    Validate = true;
}

void THttpsClient::pagPreparedHeaders(http::THTTPSClientBase*, QStringList& Headers)
{
    // The line goes in whole, for example "SOAPAction: x".
    if (!SoapAction.isEmpty()) Headers.append(SoapAction);
}

} // namespace HttpsClient
