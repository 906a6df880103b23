#pragma once
// The "Excel.Application" automation server, over LibreOffice Calc.
//
//   Variant xl = automation::CreateOleObject("Excel.Application");
//   xl.Put("visible", {false});
//   xl.Method("Workbooks").Method("open", {path});
//   Variant sheet = xl.Get("Workbooks", {1}).Get("Worksheets", {1});
//   QString text = sheet.Get("Cells", {row, col}).toString();
//   sheet.Put("Cells", {row, col, value});
//   xl.Method("ActiveWorkbook").Method("SaveAs", {fullPath});
//   xl.Method("quit");
#include <QtGlobal>

namespace office {

// Registers "Excel.Application" in the automation table, and the release hook that ends the
// office process when automation::ReleaseServices runs. Called by the main routine (and by
// tests); calling it again changes nothing.
void RegisterExcelServer();

// The office process's id while one runs, else 0.
qint64 OfficeProcessId();

// How many workbooks are open in the office over all instances (a workbook ends in the office
// when it is closed, its instance quits or its instance's last reference goes).
int OpenWorkbookCount();

} // namespace office
