#pragma once
// The office's error messages made plain: the cause its error code names, in Spanish, or the
// message without the source position and file URLs it carries. No code number, hexadecimal
// code or source position reaches the user.
#include "platform/rtl/filecause.h"

#include <QString>

namespace office::detail {

using rtl::CauseOfErrno;
using rtl::FileUse;

// The cause that an office error message carries in its code ("... failed: 0x20d(Error Area:Io
// Class:General Code:13)"), or an empty text when it carries no code.
QString CauseOfOfficeError(const QString& message, FileUse use);

// What the user may read of an office message: the cause when it carries a code, else the
// message without source position and file URLs.
QString PlainOfficeMessage(const QString& message, FileUse use);

} // namespace office::detail
