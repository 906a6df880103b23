/*
 * Makes a password-protected copy of a spreadsheet through an office session. The source is
 * loaded, hidden, with the import filter picked for its name. It is then stored with the target's
 * export filter and the password, either plainly or as encryption data. The store writes into the
 * session's folder, and the file is then moved into place. The document is closed whether or not
 * the store succeeds. Failures of the store or of the move surface as rtl::EOleError.
 */
#include "lockedfixture.h"

#include "platform/office/filecheck.h"
#include "platform/office/placement.h"
#include "platform/office/session.h"
#include "platform/rtl/errors.h"

#include <QFileInfo>

#include <com/sun/star/beans/NamedValue.hpp>
#include <com/sun/star/frame/XLoadable.hpp>
#include <com/sun/star/frame/XStorable.hpp>
#include <com/sun/star/util/XCloseable.hpp>

namespace lockedfixture {

using namespace office::detail;
using css::uno::Any;
using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;

void saveWithPassword(const QString& source, const QString& target, const QString& password)
{
    auto session = Session::Ensure();
    Reference<css::frame::XLoadable> doc(
        session->serviceManager()->createInstanceWithContext("com.sun.star.sheet.SpreadsheetDocument", session->context()),
        UNO_QUERY_THROW);
    doc->load(props({{"URL", Any(fileUrl(source))}, {"FilterName", Any(toOU(ImportFilterFor(source)))}, {"Hidden", Any(true)}}));
    // The .xls filter takes the password as such, the .xlsx filter only as encryption data
    // naming the method.
    const QString filter = ExportFilterFor(target);
    Any secret(toOU(password));
    const char* key = "Password";
    // The suffix is matched without regard to case, so "B.XLSX" also gets encryption data. Any
    // other suffix passes the password plainly.
    if (target.endsWith(QLatin1String(".xlsx"), Qt::CaseInsensitive)) {
        css::uno::Sequence<css::beans::NamedValue> encryption(2);
        encryption.getArray()[0] = css::beans::NamedValue("OOXPassword", secret);
        encryption.getArray()[1] = css::beans::NamedValue("CryptoType", Any(rtl::OUString("Standard")));
        secret <<= encryption;
        key = "EncryptionData";
    }
    // The office may write only into its own folder; the file is moved into place from there.
    const QString staged = session->folder() + QStringLiteral("/con-clave.") + QFileInfo(target).suffix();
    try {
        Reference<css::frame::XStorable>(doc, UNO_QUERY_THROW)
            ->storeToURL(fileUrl(staged), props({{"FilterName", Any(toOU(filter))}, {key, secret}, {"Overwrite", Any(true)}}));
    } catch (const css::uno::Exception& e) {
        // The document is closed before rethrowing, so a failed store leaves no document open in
        // the session.
        Reference<css::util::XCloseable>(doc, UNO_QUERY_THROW)->close(true);
        throw rtl::EOleError(fromOU(e.Message));
    }
    Reference<css::util::XCloseable>(doc, UNO_QUERY_THROW)->close(true);
    // A nonzero result is reported in the message as an errno, next to the target's name.
    if (const int err = PlaceFile(staged, target)) throw rtl::EOleError(QStringLiteral("%1: errno %2").arg(target).arg(err));
}

} // namespace lockedfixture
