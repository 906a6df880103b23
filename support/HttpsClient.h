#pragma once
// The tool's web client: the HTTPS client base with its settings fixed once, the proxy taken
// from an explicit record or from the current user's registry, and every response body kept
// in a stream of its own that the operations hand back as text.
#include "platform/http/client.h"

#include <QBuffer>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <memory>

namespace HttpsClient {

// A growable byte buffer whose text is read in the system's ANSI code page.
class TStringStream : public QBuffer {
public:
    TStringStream();  // empty, open for reading and writing
    void Clear();     // empty again, at position 0
    QString DataString() const;
};

class THttpsClient : public http::THTTPSClientBase {
public:
    THttpsClient();
    ~THttpsClient() override;

    // GET of AUrl; the body as text. A failure in transport gives httpRes 404 and the text of
    // what arrived; nothing is raised. An error status comes back as the server sent it.
    QString Get(const QString& AUrl);
    // As above, but a failure in transport is raised, leaving httpRes and Ms as they were.
    // Otherwise Ms (the caller's) is emptied, holds the body and is rewound.
    QString Get(const QString& AUrl, QBuffer& Ms);
    // GET of AUrl into a new stream that the client owns: its next request empties it and the
    // next GetStream deletes it. A failure in transport is raised.
    TStringStream* GetStream(const QString& AUrl);
    // POST of ASource's content (the caller keeps it). A failure is dropped: httpRes keeps its
    // previous value and the text of what arrived comes back.
    QString Post(const QString& AUrl, QIODevice* ASource);
    // POST of the lines, each followed by CR LF, in the system's ANSI code page.
    QString Post(const QString& AUrl, const QStringList& ASource);
    // Multipart POST of the field "upload=Upload" and the file part "userfile" named FileName.
    // Takes ASource over and deletes it. A failure gives httpRes 404 and is not raised.
    QString PostFile(const QString& AUrl, QIODevice* ASource, const QString& FileName);
    // The request credentials from the settings store ("KORVEL.INI", "CONFIG", "USER"/"PASS").
    void SetDnaPass();
    // The proxy from HttpsClientProxy when it names a host, otherwise from the registry.
    void seteo_proxy();

    const QStringList& Headers() const { return FHeaders; }
    void SetHeaders(const QStringList& value) { FHeaders = value; }

private:
    QString BodyText();

    std::unique_ptr<TStringStream> Ss;
    std::unique_ptr<http::TCookieManager> ECookieManager;
    QStringList FHeaders;

public:
    std::int32_t httpRes = 0;  // status of the last request
    QString SoapAction;        // one extra header line, whole ("Name: value"); none when empty

protected:
    void pagCertificateValidate(http::THTTPSClientBase* Sender, const QByteArray& X509Certificate, bool& Validate);
    void pagPreparedHeaders(http::THTTPSClientBase* Sender, QStringList& Headers);
};

// Explicit proxy settings; when Host, trimmed, is not empty every new client takes its proxy
// from here and leaves the registry alone.
struct THttpsClientProxy {
    QString Host;
    QString user;
    QString password;
    std::int32_t Autentication = 0;  // 0 none, 1 basic, 2 digest, 3 NTLM
    std::int32_t Port = 0;
};

extern THttpsClientProxy HttpsClientProxy;

void initialization();  // nothing to do at start-up
void finalization();    // clears the texts of HttpsClientProxy

} // namespace HttpsClient
