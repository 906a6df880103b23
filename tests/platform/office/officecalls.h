#pragma once
// The automation calls the office tests make over and over, spelled once.
#include "platform/automation/automation.h"
#include "platform/rtl/errors.h"
#include "tests/common/testenv.h"

#include <functional>

namespace officecalls {

using automation::Variant;

inline QString oleError(const std::function<void()>& f)
{
    return testenv::errorOf<rtl::EOleError>(f);
}

// A new invisible "Excel.Application".
inline Variant newApp()
{
    Variant app = automation::CreateOleObject(QStringLiteral("Excel.Application"));
    app.Put(QStringLiteral("visible"), {false});
    return app;
}

inline Variant openBook(const Variant& app, const QString& path)
{
    return app.Method(QStringLiteral("Workbooks")).Method(QStringLiteral("open"), {path});
}

inline Variant firstSheet(const Variant& app)
{
    return app.Get(QStringLiteral("Workbooks"), {1}).Get(QStringLiteral("Worksheets"), {1});
}

} // namespace officecalls
