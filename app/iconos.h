#pragma once
// Pictures of the main window's buttons that the style has no standard icon for.
#include <QIcon>

namespace formPrincipal {

QIcon iconoEngranaje();  // reads the input: a gear
QIcon iconoPersona();    // the company register: a person
QIcon iconoPlanilla();   // writes the workbooks: a spreadsheet page

} // namespace formPrincipal
