/*
 * Test helpers over the registry: company values are written and read below kEmpresas, and
 * Escenario builds the main window on a fresh registry, setting the global frmPrincipal while it
 * owns the window.
 */
#include "registro.h"

#include "platform/registry/registry.h"
#include "platform/ui/dialogs.h"

#include <QtTest>

namespace registro {

const QString kEmpresas = QStringLiteral("Software\\Tarvelo\\tramiteLuma\\Empresas");

void escribirEmpresa(const QString& nombre, const QMap<QString, QString>& valores)
{
    registry::TRegistry r;
    // On failure QVERIFY returns from this void helper, so no values are written.
    QVERIFY(r.OpenKey(kEmpresas + QLatin1Char('\\') + nombre, true));
    for (auto it = valores.cbegin(); it != valores.cend(); ++it) r.WriteString(it.key(), it.value());
}

QMap<QString, QString> valores(const QString& path)
{
    QMap<QString, QString> out;
    registry::TRegistry r;
    // Opened without create, so a missing key gives an empty map instead of making one.
    if (!r.OpenKey(path, false)) return out;
    for (const char* n : {"RUT", "TELEFONO", "ACTIVIDAD", "PAIS", "CIUDAD", "DIRECCION", "FAX", "OTRO", "NUMERO"}) {
        const QString name = QString::fromLatin1(n);
        if (!r.ValueExists(name)) continue;
        try {
            out.insert(name, r.ReadString(name));
        } catch (const std::exception&) {
            out.insert(name, QStringLiteral("int:%1").arg(r.ReadInteger(name)));
        }
    }
    return out;
}

bool existeClave(const QString& path)
{
    registry::TRegistry r;
    return r.OpenKey(path, false);
}

QStringList claves()
{
    QStringList names;
    registry::TRegistry r;
    if (r.OpenKey(kEmpresas, false)) r.GetKeyNames(names);
    return names;
}

Escenario::Escenario()
{
    ui::testing::enable();
    ui::testing::takeShown();
}

Escenario::~Escenario()
{
    // The global is cleared before the window is destroyed, so nothing reaches a window that is
    // being deleted.
    formPrincipal::frmPrincipal = nullptr;
    frm_.reset();
    // takeShown runs again at the end, as it did at construction.
    ui::testing::takeShown();
}

formPrincipal::TfrmPrincipal* Escenario::abrir()
{
    frm_ = std::make_unique<formPrincipal::TfrmPrincipal>();
    formPrincipal::frmPrincipal = frm_.get();
    return frm_.get();
}

} // namespace registro
