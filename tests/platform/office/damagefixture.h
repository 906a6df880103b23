#pragma once
// Damage done to real workbooks where it hurts: inside a part of an .xlsx package, or inside
// the "Workbook" stream of an .xls, with the container around it left intact.
#include <QByteArray>
#include <QString>

namespace damagefixture {

// `bytes` written over the data of the zip entry `name`, from `fraction` of its stored size.
void overwriteEntry(QByteArray& zip, const QString& name, double fraction, const QByteArray& bytes);

// `bytes` written over the compound file's "Workbook" stream, from `fraction` of its size.
void overwriteWorkbook(QByteArray& xls, double fraction, const QByteArray& bytes);

} // namespace damagefixture
