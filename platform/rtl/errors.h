#pragma once
// The small exception hierarchy that stands in for the platform's errors.
// Each carries the message a user sees; the ui layer's handler guard shows it.
#include <QString>
#include <QByteArray>
#include <exception>

namespace rtl {

class Exception : public std::exception {
public:
    explicit Exception(QString message) : msg_(std::move(message)), utf8_(msg_.toUtf8()) {}
    const QString& Message() const noexcept { return msg_; }
    const char* what() const noexcept override { return utf8_.constData(); }

private:
    QString msg_;
    QByteArray utf8_;
};

// A text that is not a whole number where one is required.
class EConvertError : public Exception { using Exception::Exception; };
// A registry read or write that cannot be served.
class ERegistryException : public Exception { using Exception::Exception; };
// A late-bound automation call that fails (unknown class, unknown member, server failure).
class EOleError : public Exception { using Exception::Exception; };
// A file or folder operation that fails.
class EInOutError : public Exception { using Exception::Exception; };
// A position outside a list.
class EListError : public Exception { using Exception::Exception; };
// An object taken as a class it is not.
class EInvalidCast : public Exception { using Exception::Exception; };
// A download that did not deliver a complete, successful response.
class EHttpError : public Exception { using Exception::Exception; };
// A mail hand-over that could not be made.
class EMailError : public Exception { using Exception::Exception; };

} // namespace rtl
