/*
 * Counts the documents the running office holds by walking the enumeration of its global event
 * broadcaster. No open frame is needed, and -1 stands for no running office.
 */
#include "officedocs.h"

#include "platform/office/session.h"

#include <com/sun/star/container/XEnumeration.hpp>
#include <com/sun/star/container/XEnumerationAccess.hpp>
#include <com/sun/star/frame/theGlobalEventBroadcaster.hpp>

namespace officedocs {

using namespace office::detail;
using css::uno::Reference;
using css::uno::UNO_QUERY_THROW;

int OpenInOffice()
{
    const auto session = Session::Current();
    // -1 keeps no running office apart from an office holding zero documents.
    if (!session || !session->running()) return -1;
    // The office's global list names every document it loaded, framed or not.
    return Call(*session, QString(), [&] {
        Reference<css::container::XEnumerationAccess> all(css::frame::theGlobalEventBroadcaster::get(session->context()),
                                                          UNO_QUERY_THROW);
        const Reference<css::container::XEnumeration> e = all->createEnumeration();
        int n = 0;
        // Each element is only stepped over; n ends as the number of documents.
        for (; e->hasMoreElements(); ++n) e->nextElement();
        return n;
    });
}

} // namespace officedocs
