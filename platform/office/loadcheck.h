#pragma once
// A workbook is taken only when the office loaded it clean. Left to itself the office reads
// what it can of a damaged file and says nothing, or stops to ask for a password or for leave
// to repair it. Our interaction handler answers every such question with "no" and keeps what
// was asked, so the open fails with the cause instead of serving part of the rows.
#include "platform/office/session.h"

#include <com/sun/star/beans/PropertyValue.hpp>
#include <com/sun/star/frame/XLoadable.hpp>

namespace office::detail {

// Loads `doc` from the media descriptor `args` (our handler is added to it). When the office
// refuses the file, or reports it damaged, repaired, partly read, protected by a password or
// read with a warning, the document is closed and EOleError says so, naming `path`.
void LoadChecked(Session& session, const css::uno::Reference<css::frame::XLoadable>& doc,
                 const css::uno::Sequence<css::beans::PropertyValue>& args, const QString& path);

} // namespace office::detail
